// Stands in for the front end until it is built into this copy; the shell's content-security
// policy lets this script run because it comes from the application's own origin. It says in
// the application's log that the page reached the back end, and what a command answered.
const status = document.getElementById('placeholder-status');
status.textContent = 'The front end is not part of this build';
document.querySelector('main').setAttribute('aria-busy', 'false');

const handler = window.webkit?.messageHandlers?.kestrova;
async function call(cmd, args = {}) {
  if (handler) return handler.postMessage({ cmd, args });
  const response = await fetch('/__ipc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({ cmd, args }),
  });
  return response.json();
}
function log(message) {
  return call('plugin:log|log', { level: 'info', message });
}

(async () => {
  await log('The placeholder page reached the back end');
  const reply = await call('list_folders');
  const text = reply.ok ? 'a value' : reply.error?.display_message ?? JSON.stringify(reply.error);
  await log(`The placeholder page's call was answered with ${text}`);
})();
