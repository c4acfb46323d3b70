// The page around the program: xterm.js as its screen, the program's bytes
// written into it as they would go to a terminal, xterm.js's own encoding of
// every key handed back, and WebAudio as the speaker.
'use strict';

(function () {
  const COLUMNS = 80;
  const ROWS = 25;
  // The sample sessions' module files. One that cannot be fetched is simply
  // not in the program's file set, as a file missing from a directory.
  const SESSION_FILES = ['MKD1.SMD', 'MKD2.SMD', 'MKD3.SMD', 'MKD4.SMD',
                         'MKD5.SMD', 'MKD6.SMD', 'MKD7.SMD', 'MKD8.SMD'];
  const SESSION_DIR = '/tutorial';

  // The network first: the program and the module files are fetched (and
  // the program compiled) while the screen below is set up. Nothing of
  // start() past its first wait runs before this script has finished.
  start().catch((e) => {
    state.phase = 'failed';
    console.error(e);
    term.write('\r\n The tutorial could not start: ' + e + '\r\n');
  });

  // The VGA palette in ANSI order (the program sends 24-bit colour; this
  // keeps the widget's own colours the same).
  const VGA = ['#000000', '#aa0000', '#00aa00', '#aa5500', '#0000aa', '#aa00aa', '#00aaaa', '#aaaaaa',
               '#555555', '#ff5555', '#55ff55', '#ffff55', '#5555ff', '#ff55ff', '#55ffff', '#ffffff'];
  const NAMES = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
  const theme = { background: VGA[0], foreground: VGA[7], cursor: VGA[7], cursorAccent: VGA[0] };
  NAMES.forEach((name, i) => {
    theme[name] = VGA[i];
    theme['bright' + name[0].toUpperCase() + name.slice(1)] = VGA[i + 8];
  });

  const term = new Terminal({
    cols: COLUMNS, rows: ROWS, scrollback: 0, theme, fontFamily: 'monospace', fontSize: 16,
    lineHeight: 1, letterSpacing: 0, cursorBlink: true, drawBoldTextInBrightColors: false,
    minimumContrastRatio: 1, allowTransparency: false,
  });
  const screenBox = document.getElementById('screen');
  term.open(screenBox);

  // Scaled to the window, never resized: the program's screen is 80 x 25.
  // The scale is the font size, the largest whole one at which the 80 x 25
  // cells fit: a transform scales the rows' edges to fractions of a pixel
  // and draws lines between them.
  function fits(size) {
    term.options.fontSize = size;
    return screenBox.offsetWidth <= window.innerWidth && screenBox.offsetHeight <= window.innerHeight;
  }
  function fit() {
    const w = screenBox.offsetWidth, h = screenBox.offsetHeight;
    if (w === 0 || h === 0) return;
    let size = Math.max(4, Math.floor(term.options.fontSize * Math.min(window.innerWidth / w, window.innerHeight / h)));
    while (size > 4 && !fits(size)) --size;
    while (fits(size + 1)) ++size;
    fits(size);
  }
  let fitPending = false;
  window.addEventListener('resize', () => {
    if (fitPending) return;
    fitPending = true;
    requestAnimationFrame(() => { fitPending = false; fit(); });
  });
  fit();

  // ---- the speaker ----
  // One square-wave oscillator runs for the page's life; a gain switches it
  // on and off. Each change is scheduled on the audio clock at the moment
  // the tone player passed its boundary, plus a fixed lead, so a tone lasts
  // exactly its ticks however late the message reached this thread.
  const LEAD_S = 0.05;
  const VOLUME = 0.15;
  const speaker = {
    ctx: null, osc: null, gain: null, anchor: null, lastChange: -Infinity,
    events: [],   // {on, pitch, at}: what was scheduled, in audio-clock seconds
    // The graph, built the same way on a live or an offline context.
    build(ctx) {
      const osc = ctx.createOscillator();
      osc.type = 'square';
      const gain = ctx.createGain();
      gain.gain.value = 0;
      osc.connect(gain).connect(ctx.destination);
      osc.start();
      return { osc, gain };
    },
    apply(nodes, e) {
      if (e.on) {
        nodes.osc.frequency.setValueAtTime(e.pitch, e.at);
        nodes.gain.gain.setValueAtTime(VOLUME, e.at);
      } else {
        nodes.gain.gain.setValueAtTime(0, e.at);
      }
    },
    // A context may only start after a user gesture: the first key is one.
    wake() {
      if (!this.ctx) {
        this.ctx = new AudioContext();
        Object.assign(this, this.build(this.ctx));
      }
      if (this.ctx.state === 'suspended') this.ctx.resume();
    },
    // `pageMs`: the boundary on this page's performance clock.
    tone(on, pitch, pageMs) {
      this.wake();
      // Re-anchored between runs of tones (the two clocks drift apart by
      // parts per million), never inside one.
      if (!this.anchor || pageMs - this.lastChange > 1000) {
        const ts = this.ctx.getOutputTimestamp();
        const now = performance.now();
        this.anchor = ts.performanceTime > 0
          ? { ctx: ts.contextTime, ms: ts.performanceTime }
          : { ctx: this.ctx.currentTime, ms: now };
        this.anchor.ctx += LEAD_S + Math.max(0, now - pageMs) / 1000;
      }
      this.lastChange = pageMs;
      const at = this.anchor.ctx + (pageMs - this.anchor.ms) / 1000;
      const e = { on: !!on, pitch, at };
      this.events.push(e);
      if (this.events.length > 256) this.events.splice(0, this.events.length - 256);  // the latest only
      this.apply(this, e);
    },
  };

  // ---- the program ----
  // What the page saw and when (performance.now() times), for its tests and
  // the measurements: each write of the program once xterm.js has parsed it,
  // each key press.
  const state = { phase: 'loading', status: null, failure: null, writes: [], keys: [], ended: null, missing: [] };
  const KEPT = 256;  // the latest ones only: a long session must not grow the page
  const note = (list, item) => {
    list.push(item);
    if (list.length > KEPT) list.splice(0, list.length - KEPT);
  };
  const pending = [];  // keys typed before the program was up
  let menu = null;
  const encoder = new TextEncoder();

  function sendKeys(bytes) {
    const p = menu._malloc(bytes.length);
    menu.HEAPU8.set(bytes, p);
    menu._mkd_web_input(p, bytes.length);
    menu._free(p);
  }
  term.onData((data) => {
    const bytes = encoder.encode(data);
    if (menu && state.phase === 'running') sendKeys(bytes); else if (state.phase !== 'ended') pending.push(bytes);
  });
  document.addEventListener('keydown', (e) => {
    note(state.keys, e.timeStamp);
    speaker.wake();
  }, { capture: true });

  async function fetchSessions() {
    const files = await Promise.all(SESSION_FILES.map(async (name) => {
      try {
        const response = await fetch('modules/' + name);
        if (!response.ok) return null;
        return { name, bytes: new Uint8Array(await response.arrayBuffer()) };
      } catch (e) {
        return null;
      }
    }));
    state.missing = SESSION_FILES.filter((name, i) => files[i] === null);
    return files.filter((f) => f !== null);
  }

  // The program's messages: screen bytes, speaker switches, its end. The
  // channel's name is this page's alone, so two tabs never hear each other.
  const channelName = 'malkoridan-menu-' + crypto.randomUUID();
  const channel = new BroadcastChannel(channelName);
  channel.onmessage = ({ data }) => {
    if (data.write) {
      const bytes = data.write;
      term.write(bytes, () => note(state.writes, { at: performance.now(), length: bytes.length }));
    } else if (data.tone) {
      speaker.tone(...data.tone);
    } else if (data.failure) {
      state.failure = data.failure;
    } else if ('ended' in data) {
      ended(data.ended);
    }
  };

  function ended(status) {
    state.phase = 'ended';
    state.status = status;
    state.ended = performance.now();
    if (state.failure) document.getElementById('failure').textContent = state.failure;
    term.write('', () => { document.getElementById('ended').hidden = false; });
    // The program's last thread waits to be stopped; nothing of it runs on.
    if (menu) menu.PThread.terminateAllThreads();
    channel.close();
  }

  async function start() {
    // The module files are fetched while the program compiles; it starts
    // once both are in.
    const sessions = fetchSessions();
    menu = await createMenu({
      preRun: [(m) => {
        m.ENV.MKD_PAGE_CHANNEL = channelName;
        m.FS.mkdir(SESSION_DIR);
        m.FS.chdir(SESSION_DIR);
        m.addRunDependency('sessions');
        sessions.then((files) => {
          for (const f of files) m.FS.writeFile(SESSION_DIR + '/' + f.name, f.bytes);
          m.removeRunDependency('sessions');
        });
      }],
      print: (text) => console.log(text),
      printErr: (text) => console.error(text),
    });
    if (state.phase === 'loading') state.phase = 'running';
    for (const bytes of pending.splice(0)) sendKeys(bytes);
    term.focus();
  }

  document.getElementById('again').addEventListener('click', () => location.reload());
  window.mkd = { term, speaker, state, columns: COLUMNS, rows: ROWS,
                 memoryBytes: () => (menu ? menu.HEAPU8.length : 0) };
})();
