// Talks to vorn-web-agent through the `openai` package, as an agent front-end would.
//
//   VWA_URL=http://127.0.0.1:18646 VWA_API_KEY=<key> node openai_chat.mjs
//
// Checks that the echo comes back through the client's normal parsing, and that a wrong key
// surfaces as the client's AuthenticationError. Exits non-zero on any mismatch.
import OpenAI, { AuthenticationError } from 'openai';

import { apiKey, base, check, finish } from './setup.mjs';

const client = new OpenAI({ baseURL: `${base}/v1`, apiKey, maxRetries: 0 });
const text = 'hello <agent> & "friends"';
const completion = await client.chat.completions.create({
  model: 'echo-model',
  messages: [
    { role: 'system', content: 'you are an echo' },
    { role: 'user', content: text },
  ],
});
console.log(JSON.stringify(completion));
check(completion.object === 'chat.completion', 'object is chat.completion');
check(/^chatcmpl-[0-9a-f]{24}$/.test(completion.id), 'id is chatcmpl- and 24 hex digits');
check(completion.model === 'echo-model', 'model echoed');
check(completion.choices.length === 1, 'one choice');
check(completion.choices[0].message.role === 'assistant', 'role assistant');
check(completion.choices[0].message.content === `vorn-web-agent echo: ${text}`, 'content echoes the last message');
check(completion.choices[0].finish_reason === 'stop', 'finish_reason stop');
check(Math.abs(completion.created - Date.now() / 1000) < 300, 'created is about now');

const wrong = new OpenAI({ baseURL: `${base}/v1`, apiKey: `${apiKey}-wrong`, maxRetries: 0 });
try {
  await wrong.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
  check(false, 'a wrong key is refused');
} catch (err) {
  check(err instanceof AuthenticationError, `a wrong key raises AuthenticationError (${err?.constructor?.name})`);
  check(err.status === 401, 'with status 401');
}

finish('openai client');
