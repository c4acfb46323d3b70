// The page around the program: xterm.js as its screen, the program's bytes
// written into it as they would go to a terminal, xterm.js's own encoding of
// every key handed back, and WebAudio as the speaker. This script is the
// only one the page names: it says what is loading, keeps the keys typed
// meanwhile, makes the page cross-origin isolated where the server did not,
// takes the program's own worker over (web/program.js), loads the rest, and says in
// plain words what went wrong when something did.
'use strict';

(function () {
  const COLUMNS = 80;
  const ROWS = 25;
  // The sample sessions' module files (the page's head fetches them, and
  // the program's), and where the program finds them; each file's name with
  // its hash (the head's).
  const { SESSION_FILES, TIMEOUT_MS, versioned } = window.mkdStartProgram;
  const SESSION_DIR = '/tutorial';

  const $ = (id) => document.getElementById(id);
  const pageBox = $('page');
  const screenBox = $('screen');
  const statusLine = $('status');

  // What the page saw and when (performance.now() times), for its tests and
  // the measurements: each write of the program once xterm.js has parsed it
  // (and the frame that showed it), each key press.
  const state = { phase: 'loading', status: null, failure: null, writes: [], keys: [], ended: null,
                  downloads: {}, announced: [] };
  const KEPT = 256;  // the latest ones only: a long session must not grow the page
  const note = (list, item) => {
    list.push(item);
    if (list.length > KEPT) list.splice(0, list.length - KEPT);
  };
  let term = null;
  let widget = null;  // the same screen, as soon as it is open: its keys come a task later
  let canvasRenderer = false;
  let canvasAddon = null;
  let program = null;  // the program's worker
  let memory = null;   // the program's memory, shared with its worker
  let clockOffset = 0; // the worker's performance clock, less the page's, in ms
  const pending = [];  // bytes typed before the program was up
  const encoder = new TextEncoder();
  window.mkd = { term: null, speaker: null, state, columns: COLUMNS, rows: ROWS,
                 memoryBytes: () => (memory ? memory.byteLength : 0) };

  function say(text) { statusLine.textContent = text; }
  function announce(text) {
    note(state.announced, text);
    const live = $('announce');
    live.textContent = '';
    setTimeout(() => { live.textContent = text; }, 50);
  }

  // ---- keys before the screen is up ----
  // Until xterm.js is there to encode them, the keys the program reads are
  // encoded here the way xterm.js does, and kept.
  const CSI = '\x1b[';
  function earlyBytes(e) {
    const mods = 1 + (e.shiftKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.ctrlKey ? 4 : 0);
    const plain = { Enter: '\r', Backspace: '\x7f', Escape: '\x1b', Delete: CSI + '3~' };
    const cursor = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H', End: 'F' };
    if (e.key === 'F2') return mods > 1 ? CSI + '1;' + mods + 'Q' : '\x1bOQ';
    if (e.key in plain && mods === 1) return plain[e.key];
    if (e.key in cursor) return mods > 1 ? CSI + '1;' + mods + cursor[e.key] : CSI + cursor[e.key];
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey) return (e.altKey ? '\x1b' : '') + e.key;
    return null;
  }
  function earlyKey(e) {
    if (term || passThrough(e)) return;
    const bytes = earlyBytes(e);
    if (bytes === null) return;
    e.preventDefault();
    pending.push(encoder.encode(bytes));
  }
  document.addEventListener('keydown', earlyKey);

  // The browser's own keys go to the browser: the program reads none of
  // them (it reads printable keys, Enter, Backspace, Esc, the cursor keys
  // and F2 with any modifier).
  function passThrough(e) {
    if (e.key === 'F2') return false;
    if (/^F([1-9]|1[0-2])$/.test(e.key)) return !['F1', 'F3', 'F4'].includes(e.key) || e.ctrlKey || e.altKey;
    if (e.key === 'Tab') return true;
    const altGraph = e.getModifierState && e.getModifierState('AltGraph');
    if ((e.ctrlKey || e.metaKey) && !altGraph && !(e.ctrlKey && e.altKey) && e.key.length === 1) return true;
    if (e.altKey && !e.ctrlKey && ['ArrowLeft', 'ArrowRight', 'Home'].includes(e.key)) return true;
    return false;
  }

  // ---- loading, and what can go wrong there ----
  function loadScript(file, what) {
    return new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = versioned(file);
      script.onload = resolve;
      script.onerror = () => reject(new PageProblem(`${what} (${file}) could not be downloaded.`));
      document.head.appendChild(script);
    });
  }
  class PageProblem extends Error {}

  const ISOLATION_HELP = 'The tutorial runs on threads that share memory, which a browser allows only ' +
    'to a cross-origin isolated page: the server must send "Cross-Origin-Opener-Policy: same-origin" and ' +
    '"Cross-Origin-Embedder-Policy: require-corp" with each file. From the source tree, ' +
    '"make serve-web" serves the page that way.';
  const RELOAD_MARK = 'malkoridan-isolation-reload';

  // True when the page is isolated. Otherwise a service worker of the site
  // adds the two headers to what it serves, from the next load on: the page
  // reloads once for it and, should that load still not be isolated, says
  // why instead of trying again.
  async function isolate() {
    let storage = null;
    try { storage = window.sessionStorage; } catch (e) { /* refused */ }
    if (window.crossOriginIsolated) {
      if (storage) storage.removeItem(RELOAD_MARK);
      return true;
    }
    if (location.protocol === 'file:') {
      throw new PageProblem('Opened from a file, the page cannot start the tutorial. ' + ISOLATION_HELP);
    }
    if (!('serviceWorker' in navigator) || !window.isSecureContext || !storage) {
      throw new PageProblem('This server does not isolate the page, and this browser cannot do it for ' +
                            'the page here (no service worker). ' + ISOLATION_HELP);
    }
    if (storage.getItem(RELOAD_MARK)) {
      storage.removeItem(RELOAD_MARK);
      throw new PageProblem('The page could not isolate itself with its service worker. ' + ISOLATION_HELP);
    }
    say('Loading the tutorial: setting the page up (it reloads once)\u2026');
    try {
      await navigator.serviceWorker.register('isolation.js');
      await navigator.serviceWorker.ready;
    } catch (e) {
      throw new PageProblem(`The browser refused the page's service worker (${e.message}). ` + ISOLATION_HELP);
    }
    storage.setItem(RELOAD_MARK, String(Date.now()));
    location.reload();
    return false;
  }

  // ---- the screen ----
  // The VGA palette in ANSI order (the program sends 24-bit colour; this
  // keeps the widget's own colours the same).
  const VGA = ['#000000', '#aa0000', '#00aa00', '#aa5500', '#0000aa', '#aa00aa', '#00aaaa', '#aaaaaa',
               '#555555', '#ff5555', '#55ff55', '#ffff55', '#5555ff', '#ff55ff', '#55ffff', '#ffffff'];
  const NAMES = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
  const touch = window.matchMedia('(pointer: coarse)').matches || navigator.maxTouchPoints > 0;

  // Each step its own task: the program's workers start, and get their first
  // message, only when this thread has a turn, so a long set-up would hold
  // them back.
  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

  async function openScreen() {
    const theme = { background: VGA[0], foreground: VGA[7], cursor: VGA[7], cursorAccent: VGA[0] };
    NAMES.forEach((name, i) => {
      theme[name] = VGA[i];
      theme['bright' + name[0].toUpperCase() + name.slice(1)] = VGA[i + 8];
    });
    const screen = new Terminal({
      cols: COLUMNS, rows: ROWS, scrollback: 0, theme, fontFamily: FONT_FAMILY,
      fontSize: reckonedFit(stageSize().width, stageSize().height) || 16,
      lineHeight: 1, letterSpacing: 0, cursorBlink: true, drawBoldTextInBrightColors: false,
      minimumContrastRatio: 1, allowTransparency: false, customGlyphs: true,
    });
    // The canvas renderer draws the box-drawing glyphs itself, so the
    // frame's lines join across rows at every size; the font's glyphs
    // (xterm.js's own renderer) leave a gap at each row's edge. Loaded
    // before `open`, it is the screen's renderer from the start: xterm.js
    // then makes none of its own (one made and thrown away cost the page's
    // thread its making and a frame of the empty screen).
    let addon = null;
    try {
      addon = new CanvasAddon.CanvasAddon();
      screen.loadAddon(addon);
    } catch (e) {
      addon = null;
    }
    screen.open(screenBox);
    holdFirstFrame(screen);
    // xterm.js runs on with its own renderer where the canvas one failed to start.
    canvasRenderer = !!(addon && screen.element.querySelector('canvas.xterm-text-layer'));
    canvasAddon = canvasRenderer ? addon : null;
    if (!canvasRenderer) console.warn('canvas renderer unavailable, the lines are drawn by the font');
    // The program's bytes are shown from now on, in the task that takes
    // them, not after the rest of the set-up (focus, fit: a task later).
    widget = screen;
    for (const bytes of early.splice(0)) show(bytes);
    await nextTask();
    if (touch) screen.textarea.setAttribute('inputmode', 'numeric');
    screen.attachCustomKeyEventHandler((e) => !passThrough(e));
    screen.onData((data) => input(encoder.encode(data)));
    screen.textarea.addEventListener('focus', () => showFocus(true));
    screen.textarea.addEventListener('blur', () => showFocus(false));
    term = screen;
    window.mkd.term = term;
    document.removeEventListener('keydown', earlyKey);
    fit();
    term.focus();
  }

  // The screen's first frame shows the program's first bytes: xterm.js
  // would draw the empty screen in the frame after `open`, 15 to 25 ms of
  // this thread, often just when the program's bytes are there to be
  // parsed. Its renderer is held back the way xterm.js holds it for a
  // screen out of view (its render service's pause, an inner part; without
  // it the empty screen is drawn as before) until the first write is parsed
  // or the end is shown, for a second at most.
  const FIRST_FRAME_AT_MOST_MS = 1000;
  let releaseFirstFrame = () => {};
  function holdFirstFrame(screen) {
    const service = screen._core && screen._core._renderService;
    if (!service || typeof service._handleIntersectionChange !== 'function' || !('_isPaused' in service) ||
        !service._renderDebouncer || typeof service._renderDebouncer.dispose !== 'function') return;
    let seen = null;
    service._handleIntersectionChange = (entry) => { seen = entry; };
    service._isPaused = true;
    service._renderDebouncer.dispose();  // the frame `open` asked for
    const timer = setTimeout(() => releaseFirstFrame(), FIRST_FRAME_AT_MOST_MS);
    releaseFirstFrame = () => {
      releaseFirstFrame = () => {};
      clearTimeout(timer);
      delete service._handleIntersectionChange;  // its own again
      service._isPaused = false;
      if (seen) service._handleIntersectionChange(seen);
      service.refreshRows(0, ROWS - 1);
    };
  }

  // Scaled to the stage, never resized: the program's screen is 80 x 25.
  // The scale is the font size, the largest whole one at which the 80 x 25
  // cells fit: a transform scales the rows' edges to fractions of a pixel.
  // Each size tried costs the canvas renderer a new glyph atlas (and a
  // frame drawn at the wrong size), so the size is worked out first with
  // the renderer's own arithmetic: a cell is the font's "W" advance, and
  // its ascent plus descent, each rounded to device pixels (xterm.js's
  // canvas renderer measures the font the same way). The screen's real size
  // then checks it, stepping down should it not fit.
  const FONT_FAMILY = 'monospace';
  const MIN_FONT = 4, MAX_FONT = 400;
  let measuring = null;
  function screenAt(size) {
    if (!measuring) measuring = new OffscreenCanvas(1, 1).getContext('2d');
    measuring.font = `${size}px ${FONT_FAMILY}`;
    const m = measuring.measureText('W');
    const dpr = window.devicePixelRatio || 1;
    const cellWidth = Math.floor(m.width * dpr), cellHeight = Math.ceil((m.fontBoundingBoxAscent + m.fontBoundingBoxDescent) * dpr);
    return { width: Math.round(COLUMNS * cellWidth / dpr), height: Math.round(ROWS * cellHeight / dpr) };
  }
  // The screen's size grows about in step with the font's, so one
  // measure says about where the largest size that fits is; a step or two
  // from there finds it (each measure of a new size costs the font's
  // lookup, about half a millisecond).
  function reckonedFit(width, height) {
    const REFERENCE = 100;
    try {
      const fitsAt = (size) => {
        const at = screenAt(size);
        return at.width <= width && at.height <= height;
      };
      const at = screenAt(REFERENCE);
      let size = Math.floor(REFERENCE * Math.min(width / at.width, height / at.height));
      size = Math.max(MIN_FONT, Math.min(MAX_FONT, size));
      while (size < MAX_FONT && fitsAt(size + 1)) ++size;
      while (size > MIN_FONT && !fitsAt(size)) --size;
      return size;
    } catch (e) {
      return null;  // no canvas to measure with: found by trying sizes
    }
  }
  function fits(size, width, height) {
    if (term.options.fontSize !== size) term.options.fontSize = size;
    return screenBox.offsetWidth <= width && screenBox.offsetHeight <= height;
  }
  function stageSize() {
    return { width: $('stage').clientWidth, height: $('stage').clientHeight };
  }
  function largestFit() {
    const { width, height } = stageSize();
    const reckoned = reckonedFit(width, height);
    let size = reckoned || term.options.fontSize;
    while (size > MIN_FONT && !fits(size, width, height)) --size;
    // Sizes above a reckoned one do not fit by the renderer's arithmetic;
    // xterm.js's own renderer (where the canvas one could not load) has
    // cells of fractional width, and is tried upwards.
    if (!reckoned || !canvasRenderer) while (size < MAX_FONT && fits(size + 1, width, height)) ++size;
    fits(size, width, height);
    return size;
  }
  // Centred, the screen can fall on half a pixel, and the canvas is then
  // resampled, its lines blurred: it is moved onto whole device pixels.
  function align() {
    screenBox.style.transform = '';
    const box = screenBox.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const dx = Math.round(box.left * dpr) / dpr - box.left, dy = Math.round(box.top * dpr) / dpr - box.top;
    if (dx || dy) screenBox.style.transform = `translate(${dx}px, ${dy}px)`;
  }
  function fit() {
    if (!term) return;
    place();
    align();
  }
  function place() {
    // The end panel goes below the screen, or beside it where that leaves
    // a larger screen; it never covers it.
    if ($('ended').hidden) {
      pageBox.classList.remove('beside');
      largestFit();
      return;
    }
    pageBox.classList.remove('beside');
    const below = largestFit();
    pageBox.classList.add('beside');
    const beside = largestFit();
    if (beside <= below) {
      pageBox.classList.remove('beside');
      largestFit();
    }
  }
  let fitPending = false;
  function refit() {
    if (fitPending) return;
    fitPending = true;
    requestAnimationFrame(() => { fitPending = false; sizeToViewport(); fit(); });
  }
  // On a phone the page takes the visual viewport's height, so the touch
  // keyboard does not cover the screen, and its place: with the keyboard
  // up, iOS scrolls the visual viewport down the page (offsetTop) instead of
  // making the page shorter, and a page left at the top would be partly
  // out of view, its touch keys under the keyboard.
  function sizeToViewport() {
    const vv = window.visualViewport;
    const style = document.body.style;
    style.height = vv ? vv.height + 'px' : '';
    style.transform = vv && (vv.offsetTop || vv.offsetLeft) ? `translate(${vv.offsetLeft}px, ${vv.offsetTop}px)` : '';
  }
  window.addEventListener('resize', refit);
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', refit);
    window.visualViewport.addEventListener('scroll', refit);
  }

  // ---- focus ----
  // A click anywhere gives the screen the keyboard back; a screen without
  // it is dimmed, with a note that says so.
  function showFocus(focused) {
    const running = state.phase === 'running' || state.phase === 'loading';
    const lost = !focused && running;
    pageBox.classList.toggle('unfocused', lost);
    $('unfocused').hidden = !lost;
  }
  document.addEventListener('mousedown', (e) => {
    if (!term || state.phase === 'ended' || state.phase === 'failed') return;
    if (e.target.closest('button, a, input, textarea')) return;
    e.preventDefault();
    term.focus();
  });

  // ---- the touch keys ----
  const TOUCH_KEYS = { F2: '\x1bOQ', Escape: '\x1b', Backspace: '\x7f', Enter: '\r' };
  if (touch) {
    $('keys').hidden = false;
    for (const button of $('keys').querySelectorAll('button')) {
      // Pressed without taking the focus, so the touch keyboard stays up.
      button.addEventListener('pointerdown', (e) => e.preventDefault());
      button.addEventListener('click', () => {
        speaker.wake();
        note(state.keys, performance.now());
        input(encoder.encode(TOUCH_KEYS[button.dataset.key]));
        if (term && state.phase !== 'ended') term.focus();
      });
    }
  }

  // The bottom row is the function keys' bar ("1", "2EXIT", ... "0", eight
  // columns each): a tap on a label presses that key, as its label says.
  const FUNCTION_KEYS = ['\x1bOP', '\x1bOQ', '\x1bOR', '\x1bOS', CSI + '15~', CSI + '17~', CSI + '18~',
                         CSI + '19~', CSI + '20~', CSI + '21~'];
  screenBox.addEventListener('pointerup', (e) => {
    if (e.pointerType === 'mouse' || !term || state.phase === 'ended' || state.phase === 'failed') return;
    const box = screenBox.querySelector('.xterm-screen').getBoundingClientRect();
    const row = Math.floor((e.clientY - box.top) / (box.height / ROWS));
    const column = Math.floor((e.clientX - box.left) / (box.width / COLUMNS));
    if (row !== ROWS - 1 || column < 0 || column >= COLUMNS) return;
    speaker.wake();
    note(state.keys, performance.now());
    input(encoder.encode(FUNCTION_KEYS[Math.floor(column / 8)]));
  });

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
      // The beep is how the program refuses an entry; a screen reader hears it in words.
      if (on) announce('Beep: not accepted.');
    },
  };
  window.mkd.speaker = speaker;
  document.addEventListener('keydown', (e) => {
    note(state.keys, e.timeStamp);
    speaker.wake();
  }, { capture: true });

  // ---- the program ----
  // Handed to the program's worker, which gives them to the program in
  // pieces (the program keeps a bounded backlog and drops what is past it,
  // as its type-ahead does).
  function sendKeys(bytes) {
    program.postMessage({ keys: bytes }, [bytes.buffer]);
  }
  // A key's echo is in the ring a tenth of a millisecond after the key;
  // the program's wake-up of this thread takes four times that. So after a
  // key this thread watches the ring for a moment (it may not block), and
  // shows the echo the moment it is there.
  const ECHO_WATCH_MS = 1;
  function watchForEcho() {
    if (!ring) return;
    const words = new Int32Array(ring.heap.buffer, ring.at, 1);
    const before = Atomics.load(words, 0);
    const until = performance.now() + ECHO_WATCH_MS;
    while (performance.now() < until) {
      if (Atomics.load(words, 0) !== before) {
        takeScreenBytes();
        return;
      }
    }
  }
  function input(bytes) {
    if (state.phase === 'running') {
      sendKeys(bytes);
      watchForEcho();
    } else if (state.phase === 'loading') {
      pending.push(bytes);
    }
  }

  // The program's messages: screen bytes, speaker switches, its end. The
  // channel's name is this page's alone, so two tabs never hear each other.
  const channelName = 'malkoridan-menu-' + crypto.randomUUID();
  const channel = new BroadcastChannel(channelName);
  const early = [];  // screen bytes that came before the screen
  // Until the first screen is shown and the program is quiet (waiting for
  // a key), this thread's time is the program's start's: its threads are
  // made, and its first messages taken, on this thread. So the rows for
  // screen readers (a DOM row per line, kept in step with the screen) are
  // set up only then, and the idle callbacks the canvas renderer warms its
  // glyph atlas up in (each up to a frame long) are held back till then.
  const SETTLED_MS = 50, SETTLED_AT_MOST_MS = 1000;
  let settleTimer = null, settleBy = null;
  const nativeIdle = window.requestIdleCallback, nativeCancelIdle = window.cancelIdleCallback;
  let heldIdle = nativeIdle ? new Map() : null, heldIds = 0;
  if (heldIdle) {
    window.requestIdleCallback = (callback, options) => {
      if (!heldIdle) return nativeIdle.call(window, callback, options);
      heldIdle.set(--heldIds, [callback, options]);
      return heldIds;
    };
    window.cancelIdleCallback = (id) => {
      if (heldIdle && heldIdle.has(id)) heldIdle.delete(id); else nativeCancelIdle.call(window, id);
    };
  }
  function settled() {
    clearTimeout(settleTimer);
    clearTimeout(settleBy);
    settleTimer = settleBy = undefined;
    widget.options.screenReaderMode = true;
    const held = heldIdle ? [...heldIdle.values()] : [];
    heldIdle = null;
    for (const [callback, options] of held) nativeIdle.call(window, callback, options);
  }
  // The canvas renderer draws each glyph in each colour pair into its
  // atlas the first time a cell shows it, and then copies it onto the
  // screen; a glyph drawn into the atlas after a copy from it makes the
  // browser copy the whole atlas first (it is shared with the copy made), 0.4
  // ms a glyph, about 80 ms for the menu's first screen. So once a write is
  // parsed, and before the frame that shows it, the glyphs of the screen
  // are put into the atlas in one run, looked up as the renderer looks them
  // up (its own colour resolver and atlas, the screen's cells); the frame
  // then finds them all there. Nothing here draws on the screen. These are
  // the renderer's inner parts: without them the renderer works as before.
  function warmGlyphs() {
    const layer = canvasAddon && canvasAddon._renderer && canvasAddon._renderer._renderLayers &&
      canvasAddon._renderer._renderLayers[0];
    if (!layer) return;
    const { _charAtlas: atlas, _cellColorResolver: colours, _bufferService: buffers } = layer;
    if (!atlas || !colours || !buffers || !atlas.getRasterizedGlyph || !atlas.getRasterizedGlyphCombinedChar) return;
    const buffer = buffers.buffer;
    const cell = layer._workCell;
    try {
      for (let y = 0; y < ROWS; ++y) {
        const line = buffer.lines.get(y + buffer.ydisp);
        if (!line) continue;
        for (let x = 0; x < COLUMNS; ++x) {
          line.loadCell(x, cell);
          if (cell.getWidth() === 0) continue;
          colours.resolve(cell, x, buffer.ydisp + y, layer._deviceCellWidth);
          const { bg, fg, ext } = colours.result;
          const chars = cell.getChars();
          if (chars && chars.length > 1) atlas.getRasterizedGlyphCombinedChar(chars, bg, fg, ext, true);
          else atlas.getRasterizedGlyph(cell.getCode() || 32, bg, fg, ext, true);
        }
      }
    } catch (e) {
      canvasAddon = null;  // a renderer of another shape: it draws its glyphs itself
    }
  }
  // Parsed at once where xterm.js lets it (its write buffer's own
  // synchronous write, an inner part): a write waits for a timer of its own
  // otherwise, which waits for whatever holds this thread, a frame being
  // drawn often enough. The bytes come at most a ring's worth at a time.
  function parse(bytes, then) {
    const buffer = widget._core && widget._core._writeBuffer;
    if (buffer && typeof buffer.writeSync === 'function') {
      buffer.writeSync(bytes);
      then();
    } else {
      widget.write(bytes, then);
    }
  }
  function show(bytes) {
    parse(bytes, () => {
      // `drawn`: the next frame's, after xterm.js's renderer has drawn it.
      const written = { at: performance.now(), length: bytes.length, drawn: null };
      note(state.writes, written);
      warmGlyphs();
      releaseFirstFrame();
      requestAnimationFrame(() => { written.drawn = performance.now(); });
      if (settleTimer === undefined) return;
      clearTimeout(settleTimer);
      settleTimer = setTimeout(settled, SETTLED_MS);
      if (settleBy === null) settleBy = setTimeout(settled, SETTLED_AT_MOST_MS);
    });
  }
  // The screen's bytes come through a ring in the program's memory
  // (web/browser_host.cpp, OutputRing: word 0 the bytes written, word 1 those
  // taken, word 2 the size, the bytes from byte 16): taken whenever the
  // program wakes this thread on word 0, and before every message.
  let ring = null;
  function takeScreenBytes() {
    if (!ring) return;
    const words = new Int32Array(ring.heap.buffer, ring.at, 3);
    const written = Atomics.load(words, 0) >>> 0, taken = Atomics.load(words, 1) >>> 0;
    const length = (written - taken) >>> 0;
    if (length) {
      const size = words[2], start = taken % size, first = Math.min(length, size - start);
      const bytes = new Uint8Array(length);
      bytes.set(ring.heap.subarray(ring.at + 16 + start, ring.at + 16 + start + first));
      if (first < length) bytes.set(ring.heap.subarray(ring.at + 16, ring.at + 16 + length - first), first);
      Atomics.store(words, 1, written | 0);
      Atomics.notify(words, 1);
      if (widget) show(bytes); else early.push(bytes);
    }
    return written | 0;
  }
  function readScreen() {
    if (!ring) return;
    const seen = takeScreenBytes();
    const wait = Atomics.waitAsync(new Int32Array(ring.heap.buffer, ring.at, 1), 0, seen);
    if (wait.async) wait.value.then(readScreen); else queueMicrotask(readScreen);
  }
  // Messages that come before the ring (the page learns its address from
  // the program's worker, on another path) wait for it.
  const beforeRing = [];
  function programMessage(data) {
    takeScreenBytes();
    if (data.tone) {
      const [on, pitch, at] = data.tone;
      speaker.tone(on, pitch, at + clockOffset);
    } else if (data.failure) {
      state.failure = data.failure;
    } else if ('ended' in data) {
      ended(data.ended);
    }
  }
  channel.onmessage = ({ data }) => {
    if (ring) programMessage(data); else if (state.phase === 'loading') beforeRing.push(data);
  };

  // A failure report's plain words, for a visitor: the download's own
  // problem where there was one, and never the page's in-memory directory.
  function plainWords(words) {
    const name = (/^([^:]+): /.exec(words) || [])[1];
    if (name && state.downloads[name]) return state.downloads[name];
    return words.split(' in ' + SESSION_DIR).join('');
  }

  function stopProgram() {
    takeScreenBytes();
    ring = null;
    if (program) program.terminate();  // and with it the program's threads
    channel.close();
  }

  function showEnd(words, failure) {
    releaseFirstFrame();
    $('ended-words').textContent = words;
    $('failure').textContent = failure || '';
    $('ended').hidden = false;
    showFocus(true);
    say('');
    fit();
    $('again').focus();
  }

  function ended(status) {
    if (state.phase === 'ended' || state.phase === 'failed') return;
    state.phase = 'ended';
    state.status = status;
    state.ended = performance.now();
    const words = state.failure ? plainWords(state.failure) : '';
    if (words) state.failure = words;
    if (term) term.write('', () => showEnd('The tutorial has ended.', words));
    else showEnd('The tutorial has ended.', words);
    // The program's last thread waits to be stopped; nothing of it runs on.
    stopProgram();
  }

  // The page could not start the program, or the program stopped: plain
  // words, and the way to try again.
  function failed(problem) {
    if (state.phase === 'ended' || state.phase === 'failed') return;
    const wasRunning = state.phase === 'running';
    state.phase = 'failed';
    state.failure = problem;
    console.error(problem);
    stopProgram();
    showEnd(wasRunning ? 'The tutorial stopped.' : 'The tutorial could not start.', problem);
  }
  const describe = (e) => (e instanceof PageProblem ? e.message : 'Something in the page failed: ' +
    (e && e.message ? e.message : String(e)));
  // While loading, whatever throws is why the tutorial could not start.
  window.addEventListener('error', (e) => {
    if (state.phase === 'loading') failed(describe(e.error || e.message));
  });
  window.addEventListener('unhandledrejection', (e) => {
    if (state.phase === 'loading') failed(describe(e.reason));
  });

  // The program's worker: started first thing (by the page's head, where
  // the page was isolated by then), it runs the program while this thread
  // sets the screen up. The head hands it the program's files as they come
  // in (the WebAssembly compiled as it comes), the session modules too; this
  // thread says why a file did not come. `started`: the worker is up
  // (xterm.js's script, run before that, would hold its start back); the
  // promise returned: the program is about to write its first byte.
  let programStarted = null;
  const THREAD_FILE = 'malkoridan-menu.worker.js';
  const PROGRAM_FILES = {
    [THREAD_FILE]: `The program's worker (${THREAD_FILE}) could not be started: it could not be downloaded`,
    'malkoridan-menu.js': 'The program (malkoridan-menu.js) could not be downloaded',
    'malkoridan-menu.wasm': 'The program (malkoridan-menu.wasm) could not be downloaded',
  };
  // Why a download the head made did not come (its outcome, `got`), after
  // `words`; null where it came.
  function whyNot(got, words) {
    if (got.sent) return null;
    if (got.status) return `${words}: HTTP ${got.status}.`;
    if (got.late) return `${words}: no answer in ${TIMEOUT_MS / 1000} s.`;
    if (got.broken) return `${words}: ${got.broken}.`;
    return `${words}: the connection failed.`;
  }
  function programFile(launched, file) {
    return launched.files[file].then((got) => {
      const why = got.broken ? `The program's file ${file} could not be used: ${got.broken}.`
        : whyNot(got, PROGRAM_FILES[file]);
      if (why) throw new PageProblem(why);
    });
  }
  // A module file that did not come gets its own words, where the program
  // can only say the file is missing.
  function sessionFile(launched, name) {
    return launched.files['modules/' + name].then((got) => {
      const why = got.status === 404 ? `${name} is not on the server (HTTP 404).`
        : whyNot(got, `${name} could not be downloaded`);
      if (why) state.downloads[name] = why;
    });
  }
  function startProgram() {
    const failedToStart = 'The program\'s worker could not be started: it failed.';
    const launched = window.mkdEarly || window.mkdStartProgram();
    program = launched.worker;
    let started;
    programStarted = new Promise((resolve) => { started = resolve; });
    return new Promise((resolve, reject) => {
      const onError = (e) => {
        started();
        reject(new PageProblem(state.phase === 'loading' ? failedToStart
          : 'The program\'s worker failed' + (e.message ? ': ' + e.message : '.')));
      };
      const onMessage = ({ data }) => {
        if (data.started) {
          started();
        } else if (data.problem) {
          reject(new PageProblem(data.problem));
          failed(data.problem);
        } else if (data.ready) {
          memory = data.ready.memory;
          clockOffset = data.ready.clock - performance.timeOrigin;
          ring = { heap: new Uint8Array(memory), at: data.ready.ring };
          readScreen();
          for (const message of beforeRing.splice(0)) programMessage(message);
          resolve();
        }
      };
      program.onerror = onError;
      program.onmessage = onMessage;
      // What came before this script took the worker over.
      for (const e of launched.events.splice(0)) (e.type === 'error' ? onError : onMessage)(e);
      program.postMessage({ start: { channel: channelName, directory: SESSION_DIR, thread: THREAD_FILE } });
      for (const file of Object.keys(PROGRAM_FILES)) programFile(launched, file).catch(reject);
      for (const name of SESSION_FILES) sessionFile(launched, name);
    });
  }

  async function start() {
    if (!await isolate()) return;
    say('Loading the tutorial: the program, its screen and its sessions\u2026');
    const ready = startProgram();
    ready.catch(() => {});  // reported when awaited below
    // The renderer's script needs no widget yet: it runs while the
    // program's worker starts, and xterm.js's once the worker is up.
    const renderer = loadScript('xterm/addon-canvas.js', 'The screen\'s renderer');
    renderer.catch((e) => console.warn(e.message));
    await programStarted;
    const widget = loadScript('xterm/xterm.js', 'The screen\'s terminal widget');
    widget.catch(() => {});
    await widget;
    await renderer.catch(() => {});
    await openScreen();
    await ready;
    if (state.phase !== 'loading') return;
    state.phase = 'running';
    say('');
    showFocus(document.activeElement === term.textarea);
    for (const bytes of pending.splice(0)) sendKeys(bytes);
  }

  $('again').addEventListener('click', () => location.reload());
  sizeToViewport();
  start().catch((e) => failed(describe(e)));
})();
