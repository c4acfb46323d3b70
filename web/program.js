// The program's own worker. The page's head starts it first thing, from
// this script, which the build puts into the page (so the worker starts
// without a download of its own), and hands it the program's files as they
// come in; from then on this worker is the program's runtime: it runs the
// program's script, writes the session modules into the program's
// in-memory files, makes the program's threads (workers of its own) and
// serves them. A worker starts, and the runtime
// takes each message of its threads, only in turns of the thread that owns
// it; owned by the page's thread, they waited for xterm.js's set-up, which
// holds that thread for tens of milliseconds. Here nothing holds them.
//
// What the page sends, in any order: {start: {channel, directory, thread}}
// (the name of the threads' script), and each file as it is in: {script}
// and {threadScript} (blobs), {module} (the program's compiled
// WebAssembly), and each session module, {session: {name, bytes}, of}
// (without bytes for one the page could not download; `of`: how many
// come); once the program is ready, {keys}, bytes its screen encoded,
// handed to the program as they come.
// What it is told: {started} once it has the start (by then the page has
// handed over what it had); {ready} (the program's memory, its screen
// ring's address, this worker's clock); or {problem}, plain words for why
// the program could not start or stopped. Speaker switches, the failure
// report and the end come from the program's threads on the page's
// broadcast channel.
'use strict';

const INPUT_PIECE = 4096;  // the program takes keys in pieces of this size at most

const tell = (message) => postMessage(message);

// Each file the page hands over, as a promise that it is in.
const files = {};
const arrived = (name) => {
  if (!files[name]) {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    files[name] = { promise, resolve };
  }
  return files[name];
};
let program = null;
let input = 0;
const sessions = [];  // each module file as it comes, or its name alone

self.onmessage = ({ data }) => {
  if (data.keys) {
    giveKeys(data.keys);
    return;
  }
  if (data.session) {
    sessions.push(data.session);
    if (sessions.length === data.of) arrived('sessions').resolve(sessions.filter((f) => f.bytes));
    return;
  }
  for (const [name, value] of Object.entries(data)) {
    if (name === 'start') {
      tell({ started: true });
      run(value).catch((e) => tell({ problem: 'Something in the program\'s worker failed: ' +
                                               (e && e.message ? e.message : String(e)) }));
    } else {
      arrived(name).resolve(value);
    }
  }
};

function giveKeys(keys) {
  for (let at = 0; at < keys.length; at += INPUT_PIECE) {
    const piece = keys.subarray(at, Math.min(keys.length, at + INPUT_PIECE));
    program.HEAPU8.set(piece, input);
    program._mkd_web_input(input, piece.length);
  }
}

// Each of the program's threads runs in a worker of this worker's, made
// from a few lines of its own (a blob: a worker made by a worker then
// fetches nothing): told where the program's script and the threads'
// script are (blobs too), it runs the program's script at once, then the
// threads' script, whose own load of the program's script is then passed
// over. So a thread's worker runs the program's script while it waits to
// be sent the program, not after. The program thread's worker is made as
// this worker starts: it starts, and runs the script, while this worker
// runs the same script and sets the program up.
const THREAD_START = URL.createObjectURL(new Blob([`'use strict';
self.onmessage = ({ data }) => {
  self.onmessage = null;
  importScripts(data.script, data.thread);
  const own = self.importScripts;
  self.importScripts = (...urls) => { if (typeof createMenu !== 'function') own.apply(self, urls); };
};
`], { type: 'text/javascript' }));
const NativeWorker = self.Worker;
let firstThread = new NativeWorker(THREAD_START);

async function run(start) {
  const threadFile = start.thread;
  let running = false;
  const watch = (worker) => worker.addEventListener('error', (e) => tell({ problem: running
    ? 'The program\'s worker failed' + (e.message ? ': ' + e.message : '.')
    : `The program's worker (${threadFile}) could not be started: it failed.` }));
  watch(firstThread);
  const [threadScript, script] = await Promise.all([arrived('threadScript').promise, arrived('script').promise]);
  const scripts = { script: URL.createObjectURL(script), thread: URL.createObjectURL(threadScript) };
  firstThread.postMessage(scripts);
  self.Worker = class extends NativeWorker {
    constructor(url, options) {
      if (firstThread && url === threadFile) {
        const made = firstThread;
        firstThread = null;
        return made;
      }
      super(url === threadFile ? THREAD_START : url, options);
      if (url === threadFile) super.postMessage(scripts);
      watch(this);
    }
  };

  importScripts(scripts.script);
  program = {
    mainScriptUrlOrBlob: script,
    locateFile: (file) => file,
    instantiateWasm: (imports, receive) => {
      arrived('module').promise
        .then(async (module) => receive(await WebAssembly.instantiate(module, imports), module))
        .catch((e) => tell({ problem: 'The program could not start: ' + e.message }));
      return {};
    },
    onAbort: (what) => tell({ problem: 'The program stopped: ' + what + '.' }),
    preRun: [(m) => {
      m.ENV.MKD_PAGE_CHANNEL = start.channel;
      m.FS.mkdir(start.directory);
      m.FS.chdir(start.directory);
      m.addRunDependency('sessions');
      arrived('sessions').promise.then((got) => {
        for (const f of got) m.FS.writeFile(start.directory + '/' + f.name, f.bytes);
        m.removeRunDependency('sessions');
      });
    }],
    // Before the program's first byte: the page reads the screen ring from
    // then on, and the keys go in.
    onRuntimeInitialized: () => {
      input = program._malloc(INPUT_PIECE);
      running = true;
      tell({ ready: { memory: program.HEAPU8.buffer, ring: program._mkd_web_output(), clock: performance.timeOrigin } });
    },
    print: (text) => console.log(text),
    printErr: (text) => {
      console.error(text);
      if (/^worker sent an error!/.test(text)) {
        tell({ problem: `The program's worker (${threadFile}) could not be started: it failed.` });
      }
    },
  };
  createMenu(program);
}
