// Prints the log view page once it has loaded.
window.addEventListener('load', () => window.print());
