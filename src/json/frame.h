// A JSON text of which only a few values change from one use to the next: written once with the
// writer, with a named hole where each changing value goes, and then filled by copying the fixed
// text around what each hole gets. The punctuation around a hole is the writer's own, so adding a
// member means writing it and naming its hole; no offset is counted by hand.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace json {

// `Name` is an enumeration whose values name the holes of one frame.
template <class Name>
class Frame {
 public:
  // What the writing function is handed besides the writer: hole(w, name) stands where a value
  // goes, or where the elements of an open array go.
  class Holes {
   public:
    void hole(Writer& w, Name name) {
      // The writer places a value here with the comma or colon before it, and knows that what
      // follows needs a comma; the value itself is cut away again and only its place is kept.
      constexpr std::string_view kStandIn = "null";
      w.null();
      assert(std::string_view(frame_.text_).ends_with(kStandIn));
      frame_.text_.resize(frame_.text_.size() - kStandIn.size());
      assert(
          std::none_of(frame_.holes_.begin(), frame_.holes_.end(), [name](const Hole& h) { return h.name == name; }));
      frame_.holes_.push_back({frame_.text_.size(), name});
    }

   private:
    friend class Frame;
    explicit Holes(Frame& frame) : frame_(frame) {}
    Frame& frame_;
  };

  // `write(Writer& w, Holes& holes)` writes the whole text with `w`, calling holes.hole(w, name)
  // for each hole; each name is used at most once.
  template <class Write>
  explicit Frame(Write&& write) {
    Writer w(text_);
    Holes holes(*this);
    std::forward<Write>(write)(w, holes);
  }

  // The bytes of the fixed text: the size of a filled frame without what its holes get.
  std::size_t fixedBytes() const { return text_.size(); }

  // Calls fixed(std::string_view) for each piece of fixed text and hole(Name) for each hole, in
  // the order of the text.
  template <class Fixed, class Fill>
  void forEachPiece(Fixed&& fixed, Fill&& hole) const {
    // The offsets were taken while the text was written: no piece needs a bounds check.
    const char* const text = text_.data();
    std::size_t from = 0;
    for (const Hole& h : holes_) {
      fixed(std::string_view(text + from, h.at - from));
      hole(h.name);
      from = h.at;
    }
    fixed(std::string_view(text + from, text_.size() - from));
  }

  // Appends the filled text to `out`; fill(Name, Writer&) writes the value of each hole with the
  // writer it is given, which starts with no comma (the frame holds the punctuation).
  template <class Fill>
  void appendTo(std::string& out, Fill&& fill) const {
    forEachPiece([&out](std::string_view piece) { out.append(piece); },
                 [&out, &fill](Name name) {
                   Writer w(out);
                   fill(name, w);
                 });
  }

 private:
  struct Hole {
    std::size_t at;  // where its value goes in text_
    Name name;
  };
  std::string text_;  // the text without the holes' values
  std::vector<Hole> holes_;
};

}  // namespace json
