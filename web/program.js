// The program's own worker. The page starts it first thing and hands it
// the program's files as they come in; from then on this worker is the
// program's runtime: it runs the program's script, writes the session
// modules into the program's in-memory files, makes the program's threads
// (workers of its own) and serves them. A worker starts, and the runtime
// takes each message of its threads, only in turns of the thread that owns
// it; owned by the page's thread, they waited for xterm.js's set-up, which
// holds that thread for tens of milliseconds. Here nothing holds them.
//
// What the page sends: {start: {channel, directory, thread}} first (the
// name of the threads' script), then each file as it is in: {script} and
// {threadScript} (blobs), {module} (the program's compiled WebAssembly),
// {sessions} ([{name, bytes}], the ones the page could download); later
// {keys}, bytes its screen encoded, handed to the program as they come.
// What it is told: {started} at once; {ready} (the program's memory, its
// screen ring's address, this worker's clock); or {problem}, plain words
// for why the program could not start or stopped. Speaker switches, the
// failure report and the end come from the program's threads on the page's
// broadcast channel.
'use strict';

const INPUT_PIECE = 4096;  // the program takes keys in pieces of this size at most

const tell = (message) => postMessage(message);

// Each file the page hands over, as a promise that it is in.
const files = {};
const arrived = (name) => {
  if (!files[name]) {
    let resolve;
    files[name] = { promise: new Promise((r) => { resolve = r; }), resolve: null };
    files[name].resolve = resolve;
  }
  return files[name];
};
let program = null;
let input = 0;

self.onmessage = ({ data }) => {
  if (data.keys) {
    giveKeys(data.keys);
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

async function run(start) {
  const threadFile = start.thread;
  // The threads' workers are made from their script's bytes (a blob): a
  // worker made by a worker fetches nothing then. The first is made as soon
  // as the script is in, and starts while this worker runs the program's
  // script and sets the program up.
  let running = false;
  const NativeWorker = self.Worker;
  const watch = (worker) => worker.addEventListener('error', (e) => tell({ problem: running
    ? 'The program\'s worker failed' + (e.message ? ': ' + e.message : '.')
    : `The program's worker (${threadFile}) could not be started: it failed.` }));
  const threadUrl = URL.createObjectURL(await arrived('threadScript').promise);
  let first = new NativeWorker(threadUrl);
  watch(first);
  self.Worker = class extends NativeWorker {
    constructor(url, options) {
      if (first && url === threadFile) {
        const made = first;
        first = null;
        return made;
      }
      super(url === threadFile ? threadUrl : url, options);
      watch(this);
    }
  };

  const script = await arrived('script').promise;
  importScripts(URL.createObjectURL(script));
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
      arrived('sessions').promise.then((sessions) => {
        for (const f of sessions) m.FS.writeFile(start.directory + '/' + f.name, f.bytes);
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
