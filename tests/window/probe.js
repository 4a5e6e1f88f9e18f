// Runs inside the launcher's page (test builds, VARNOK_TEST_SCRIPT) after the page's own scripts. The test
// harness prepends HARNESS (its address), RUN ("first", "second", "idle" or "picker") and NONCE. The probe reports what the
// page sees to the harness over fetch, then waits for the harness to say "quit".
(async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const report = (name, value) =>
    fetch(`${HARNESS}/report/${name}`, { method: 'POST', body: JSON.stringify(value) });
  const litThreads = () =>
    [...document.querySelectorAll('#download-threads button.chosen')].map((button) => button.textContent);
  const outcome = async (promise) => {
    try {
      const value = await promise;
      return value === undefined ? { resolvedWithoutValue: true } : { resolved: value };
    } catch (e) {
      return { isError: e instanceof Error, message: e.message, text: String(e) };
    }
  };

  try {
    if (RUN === 'first') {
      const facts = { location: location.href };
      facts.greet = await outcome(launcher.app.Greet('Мир'));
      facts.concurrent = await Promise.all(['a', 'b', 'c', 'd', 'e'].map((n) => launcher.app.Greet(n)));
      facts.rejection = await outcome(launcher.app.GetGameFolder());

      // An event emitted on a thread of the back end reaches every listener of its name.
      const received = [];
      const both = new Promise((resolve) => {
        const listener = (which) => (payload) => {
          received.push([which, payload]);
          if (received.length === 2) resolve();
        };
        launcher.on('download:progress', listener(1));
        launcher.on('download:progress', listener(2));
      });
      window.webkit.messageHandlers.varnok.postMessage(JSON.stringify({
        testEmit: { event: 'download:progress', payload: { loaded: 1048576, speed: 2.5, total: 9007199254740991 } },
      }));
      await Promise.race([both, sleep(10000)]);
      facts.events = received;

      // The embedded page tree.
      facts.files = {};
      for (const path of ['/', '/index.html', '/src/js/game.js', '/src/css/loader.css',
                          '/src/assets/fonts/OFL.txt', '/no/such/file.js']) {
        const response = await fetch(path);
        facts.files[path] = { status: response.status, type: response.headers.get('content-type'),
                              length: (await response.arrayBuffer()).byteLength };
      }
      facts.index = await (await fetch('/')).text();

      localStorage.setItem('varnok-window-test', NONCE);

      // The count of files fetched at once, chosen in the settings panel as the player does.
      menuClick('settings');
      await sleep(300);
      document.querySelector('#download-threads button[data-threads="3"]').click();
      // The choice lights once the back end has stored it, which takes longer on a busy machine.
      for (let i = 0; i < 100 && litThreads().join() !== '3'; ++i) await sleep(100);
      facts.threadsLit = litThreads();

      // Leaving the page: web and mail addresses go to the system's handler, the rest is refused, and the
      // page itself stays.
      window.probeMarker = NONCE;
      location.href = 'https://example.invalid/from-navigation';
      await sleep(500);  // a later navigation would cancel this one before it is decided
      launcher.openURL('mailto:support@example.invalid');
      launcher.openURL('file:///etc/hostname');
      location.href = 'file:///etc/hostname';
      await sleep(1500);
      facts.afterNavigation = { location: location.href, marker: window.probeMarker };
      await report('first', facts);
    } else if (RUN === 'second') {
      menuClick('settings');
      for (let i = 0; i < 50 && litThreads().length === 0; ++i) await sleep(100);
      await report('second', { stored: localStorage.getItem('varnok-window-test'), threadsLit: litThreads() });
    } else if (RUN === 'idle') {
      await report('idle', {});
    } else if (RUN === 'picker') {
      // The harness accepts the first folder dialog and cancels the second.
      await report('picked', await outcome(launcher.app.SelectGameFolder()));
      const cancelled = await outcome(launcher.app.SelectGameFolder());
      await report('cancelled', { cancelled, kept: await outcome(launcher.app.GetGameFolder()),
                                  opened: await outcome(launcher.app.OpenGameFolder()) });
    }
  } catch (e) {
    await report(RUN, { probeError: String(e) });
  }

  for (;;) {
    const command = await (await fetch(`${HARNESS}/command`)).text();
    if (command === 'quit') {
      launcher.app.Quit();
      return;
    }
    await sleep(100);
  }
})();
