// Reports the first animation frame, with the wall clock, through the bridge.
requestAnimationFrame(() => {
  window.__HOSTKIT_INTERNALS__
    .invoke('log_message', { message: 'first-paint', source: 'page', context: String(Date.now()) })
    .catch(() => {});
});
