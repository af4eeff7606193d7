// Drives the installer's window in both views from a script that runs inside its page, for
// the WebKitGTK window test and scripts/ui-screenshots. A local mirror, a temporary HOME
// and, for the window, a private X server; screenshots are taken when the page asks.
//
// A page script is a self-contained async function run in the installer's main document.
// `await window.__tourShot(name)` returns once the screenshot `name` has been taken.
//   WebKitGTK window: the script goes in through VELLARENA_UI_TEST_SCRIPT; its console
//     lines reach our stdout; `import` shoots the X display and the page waits for an
//     acknowledgement folder (it can list folders through the window's folder browser).
//   Browser view: headless Chromium through Playwright, page.screenshot.
import {spawn, execFileSync} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

// The browser view prints the file:// address of a private page that forwards to its own
// address (which carries the token); the address it forwards to.
export function viewAddress(pageUrl) {
  const text = fs.readFileSync(fileURLToPath(pageUrl), 'utf8');
  const match = /http-equiv="refresh" content="0;url=([^"]+)"/.exec(text);
  if (!match) throw new Error(`no address in the forwarding page ${pageUrl}`);
  return match[1];
}

// Starts `program` and resolves with the first stdout line that matches `pattern`; later
// lines go to `onLine`.
export async function startAndRead(program, args, env, pattern, onLine = () => {}) {
  const child = spawn(program, args, {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = readline.createInterface({input: child.stdout});
  const exited = once(child, 'exit');
  let match = null;
  const first = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (match) return onLine(line);
      match = pattern.exec(line);
      if (match) resolve();
    });
    lines.on('close', () => reject(new Error(
        `${path.basename(program)} ended before printing ${pattern}: ${stderr}`)));
  });
  await first;
  return {child, match, exited, stderr: () => stderr};
}

// The demo catalogue served over TLS; `rate` (bytes/s per transfer) keeps the progress
// screen up long enough to be seen; `edit(folder)` may change the catalogue first.
export async function startMirror(mirrorProgram, work, {rate, edit} = {}) {
  const catalogue = path.join(work, 'catalogue');
  execFileSync(mirrorProgram, ['demo', catalogue], {stdio: 'ignore'});
  if (edit) edit(catalogue);
  const caPath = path.join(work, 'ca.pem');
  const mirror = await startAndRead(mirrorProgram,
      ['serve', catalogue, '--port', '0', '--tls', '--ca-out', caPath,
        '--log', path.join(work, 'mirror.log'), ...(rate ? ['--rate', String(rate)] : [])],
      {}, /^(https:\/\/\S+)$/);
  return {...mirror, base: mirror.match[1], port: mirror.match[1].split(':').pop(), caPath};
}

// A temporary HOME and the environment that points the installer at it and at the mirror.
export function installerEnv(work, name, mirror) {
  const home = makeHome(work, name);
  return {home, env: homeEnv(home, mirror)};
}

// A fresh HOME folder `name` in `work` with the folders a desktop session has.
export function makeHome(work, name) {
  const home = path.join(work, name);
  for (const sub of ['Desktop', '.config', '.local/share', 'run', 'tmp']) {
    fs.mkdirSync(path.join(home, sub), {recursive: true});
  }
  fs.chmodSync(path.join(home, 'run'), 0o700);
  return home;
}

// The installer's environment in `home`, every server it asks being `mirror`.
export function homeEnv(home, mirror) {
  return {
    HOME: home, XDG_CONFIG_HOME: `${home}/.config`, XDG_DATA_HOME: `${home}/.local/share`,
    XDG_RUNTIME_DIR: `${home}/run`, TMPDIR: `${home}/tmp`,
    VELLARENA_MIRROR: mirror.base, VELLARENA_CA_BUNDLE: mirror.caPath,
    VELLARENA_HTTPDNS: `127.0.0.1:${mirror.port}`,
    VELLARENA_HTTPDNS_DIRECTORY: `127.0.0.1:${mirror.port}`,
    DISPLAY: '', WAYLAND_DISPLAY: '',
  };
}

// A private X server; resolves with {display, child}.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
      {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
  let text = '';
  for await (const chunk of child.stdio[3]) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  if (!text.trim()) throw new Error('Xvfb did not start');
  return {display: ':' + text.trim(), child};
}

const kMarker = 'vellarena-tour';

// The page side of the window's screenshots: report, then wait for the acknowledgement.
function windowPrelude(ackFolder) {
  return `
window.__tourReport = (text) => window.webkit.messageHandlers.vellarenaTest.postMessage('${kMarker} ' + text);
window.__tourShot = async function (name) {
  const post = (message) => window.webkit.messageHandlers.vellarena
      .postMessage(JSON.stringify(message)).then((reply) => JSON.parse(reply).result);
  window.__tourReport('shot ' + name + ' ' + window.screenX + ' ' + window.screenY + ' ' +
                      window.innerWidth + ' ' + window.innerHeight);
  for (;;) {
    const listing = JSON.parse(await post({kind: 'window', op: 'listFolder', args: {path: ${JSON.stringify(ackFolder)}}}));
    if ((listing.folders || []).includes(name)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
`;
}

// Runs the installer's WebKitGTK window with `pageScript` in its page. Shots go to
// `shots/<name>.png` (the window's area of the X display). Resolves with the program's
// exit code, its stderr and the names shot; rejects when the page script fails.
export async function runWindow({setupProgram, env, display, pageScript, shots, work, args = []}) {
  const ack = fs.mkdtempSync(path.join(work, 'ack-'));
  const scriptPath = path.join(work, 'page-script.js');
  fs.writeFileSync(scriptPath, windowPrelude(ack) + `
(${pageScript})().then(() => window.__tourReport('done'),
                       (e) => window.__tourReport(('failed ' + e + ' at ' + (e && e.stack)).replace(/\\n/g, ' | ')));
`);
  const taken = [];
  let failure = null;
  let setup = null;
  let queue = Promise.resolve();
  const onLine = (line) => {
    const at = line.indexOf(kMarker + ' ');
    if (at < 0) return;
    const [word, ...rest] = line.slice(at + kMarker.length + 1).split(' ');
    const fail = (reason) => {
      failure ??= reason;
      setup.child.kill();
    };
    if (word === 'failed') fail(rest.join(' '));
    if (word !== 'shot') return;
    const [name, x, y, w, h] = rest;
    queue = queue.then(() => {
      try {
        const file = path.join(shots, `${name}.png`);
        execFileSync('import', ['-display', display, '-window', 'root',
          '-crop', `${w}x${h}+${x}+${y}`, '+repage', file]);
        taken.push(name);
        fs.mkdirSync(path.join(ack, name));
      } catch (e) {
        fail(`screenshot ${name}: ${e.message}`);
      }
    });
  };
  setup = await startAndRead(setupProgram, ['--ui=window', ...args], {
    ...env, DISPLAY: display, WEBKIT_DISABLE_DMABUF_RENDERER: '1', GSETTINGS_BACKEND: 'memory',
    VELLARENA_UI_TEST_SCRIPT: scriptPath,
  }, /./, onLine);
  onLine(setup.match.input);
  const [code] = await setup.exited;
  await queue;
  if (failure) throw new Error(`the window run failed: ${failure}\n${setup.stderr()}`);
  return {code, stderr: setup.stderr(), taken};
}

// Runs the installer in the browser view, opens it in headless Chromium and runs
// `pageScript` there, with the same __tourShot, which first awaits `check(page, name)`
// when given. Resolves with the exit code and the names shot.
export async function runBrowser({setupProgram, env, pageScript, shots, browser, args = [], check}) {
  const setup = await startAndRead(setupProgram, ['--ui=browser', '--no-open', ...args], env,
      /^UI: (\S+)$/);
  const page = await browser.newPage({viewport: {width: 976, height: 556}});
  const taken = [];
  await page.exposeFunction('__tourShot', async (name) => {
    if (check) await check(page, name);
    await page.screenshot({path: path.join(shots, `${name}.png`)});
    taken.push(name);
  });
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(viewAddress(setup.match[1]));
  await page.waitForFunction(() => document.getElementById('chooseDiv') && window.__vellarenaDispatch);
  try {
    await page.evaluate(`(${pageScript})()`);
  } catch (e) {
    setup.child.kill();
    throw e;
  }
  const [code] = await setup.exited;
  await page.close();
  return {code, stderr: setup.stderr(), taken};
}
