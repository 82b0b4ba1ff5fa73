// What the Node examples share: where the service is, its key, and the tally of checks.
//
// VWA_URL (default http://127.0.0.1:18646) and VWA_API_KEY, read on import; without a key the
// example stops with status 2 before it sends anything.
export const base = (process.env.VWA_URL ?? 'http://127.0.0.1:18646').replace(/\/+$/, '');
export const apiKey = process.env.VWA_API_KEY;
if (!apiKey) {
  console.error('set VWA_API_KEY to the service key (see GET /api-key or --auth-print)');
  process.exit(2);
}

let failed = 0;
export function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed++;
}

// Prints the verdict of all checks under `name` and exits: 0 when every check held, 1 otherwise.
export function finish(name) {
  console.log(failed === 0 ? `${name}: all checks passed` : `${name}: ${failed} checks failed`);
  process.exit(failed === 0 ? 0 : 1);
}
