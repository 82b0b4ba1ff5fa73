/*
 * Checks that a text whose changing values are left as holes and filled in later equals the same
 * text written in one go. One function lays out the text for both uses, so the expected and the
 * filled output cannot differ in layout. A second test takes a frame apart piece by piece and puts
 * raw text into a list.
 */
#include "json/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {
namespace {

enum class Hole { kFirst, kNumber, kInList, kLast };

struct Values {
  std::string_view first;
  std::int64_t number;
  std::string_view inList;
  std::string_view last;
};

// One text with holes in every place a value can take: first member, after a nested object, an
// array element between others, and the last member.
void writeText(Writer& w, const Values* values, Frame<Hole>::Holes* holes) {
  // Exactly one of the two pointers is set by each caller: with holes given, the write lambdas
  // never run, so a null values is never dereferenced.
  auto valueOr = [&](Hole hole, auto write) {
    if (holes) {
      holes->hole(w, hole);
    } else {
      write();
    }
  };
  w.beginObject().key("a");
  valueOr(Hole::kFirst, [&] { w.string(values->first); });
  w.key("b").beginObject().key("c").integer(1).endObject().key("d");
  valueOr(Hole::kNumber, [&] { w.integer(values->number); });
  w.key("e").beginArray().boolean(true);
  valueOr(Hole::kInList, [&] { w.string(values->inList); });
  w.null().endArray().key("f");
  valueOr(Hole::kLast, [&] { w.string(values->last); });
  w.endObject();
}

TEST(FrameTest, AFilledFrameIsWhatTheWriterWritesWhole) {
  const Frame<Hole> frame([](Writer& w, Frame<Hole>::Holes& holes) { writeText(w, nullptr, &holes); });
  // The lowest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not fit
  // the signed type.
  const Values cases[] = {
      {"", 0, "", ""},
      {"x", -9223372036854775807 - 1, "y", "z"},
      {"quote \" and <tag> & \n", 42, "\xff bad byte", "\u2028"},
  };
  for (const Values& v : cases) {
    std::string whole;
    Writer w(whole);
    writeText(w, &v, nullptr);

    // Text already in the string must survive, since appendTo adds to it.
    std::string filled = "kept ";
    frame.appendTo(filled, [&v](Hole hole, Writer& w) {
      switch (hole) {
        case Hole::kFirst: w.string(v.first); return;
        case Hole::kNumber: w.integer(v.number); return;
        case Hole::kInList: w.string(v.inList); return;
        case Hole::kLast: w.string(v.last); return;
      }
    });
    EXPECT_EQ(filled, "kept " + whole);
  }
  // The commas on both sides of a hole belong to the fixed text, hence "true,,null"; the sum here
  // is 45 bytes.
  EXPECT_EQ(frame.fixedBytes(), std::string_view(R"({"a":,"b":{"c":1},"d":,"e":[true,,null],"f":})").size());
}

enum class ListHole { kItems };

TEST(FrameTest, AHoleInAnEmptyListTakesItsElements) {
  const Frame<ListHole> frame([](Writer& w, Frame<ListHole>::Holes& holes) {
    w.beginObject().key("items").beginArray();
    holes.hole(w, ListHole::kItems);
    w.endArray().key("z").integer(1).endObject();
  });
  std::vector<std::string> pieces;
  frame.forEachPiece([&](std::string_view fixed) { pieces.emplace_back(fixed); },
                     [&](ListHole) { pieces.emplace_back("<items>"); });
  EXPECT_EQ(pieces, (std::vector<std::string>{R"({"items":[)", "<items>", R"(],"z":1})"}));

  for (const std::string_view items : {"", "1,2"}) {
    std::string out;
    // The elements go straight into the output string, past the Writer, so "1,2" lands between the
    // brackets as two elements.
    frame.appendTo(out, [items, &out](ListHole, Writer&) { out.append(items); });
    EXPECT_EQ(out, R"({"items":[)" + std::string(items) + R"(],"z":1})");
  }
}

}  // namespace
}  // namespace json
