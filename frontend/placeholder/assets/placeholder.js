// Stands in for the front end until it is built into this copy; the shell's content-security
// policy lets this script run because it comes from the application's own origin.
const status = document.getElementById('placeholder-status');
status.textContent = 'The front end is not part of this build';
document.querySelector('main').setAttribute('aria-busy', 'false');
