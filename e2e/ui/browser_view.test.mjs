// Browser-view tests of the UI engine layer: the test host serves the test page on
// loopback and real headless Chromium (Debian's, driven by playwright-core) uses it.
// Run: UI_TEST_HOST=build/dev/tests/ui/ui_test_host node --test e2e/ui/browser_view.test.mjs
import {test, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';
import {viewAddress} from './window_driver.mjs';

const hostProgram = process.env.UI_TEST_HOST;
assert.ok(hostProgram, 'UI_TEST_HOST names the built ui_test_host');
const shots = process.env.UI_SHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'ui-shots-'));

let browser;
async function getBrowser() {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return browser;
}
const hosts = [];
// The hosts' runtime folder (their forwarding pages go there).
const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-runtime-'));
after(async () => {
  for (const child of hosts) child.kill('SIGKILL');  // left behind by a failed test
  if (browser) await browser.close();
  fs.rmSync(runtime, {recursive: true, force: true});
});

// Starts the host; resolves once it printed its address.
async function startHost(args = [], env = {}, {open = false} = {}) {
  const child = spawn(hostProgram, ['--ui=browser', ...(open ? [] : ['--no-open']), ...args], {
    env: {...process.env, XDG_RUNTIME_DIR: runtime, ...env},
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  hosts.push(child);
  const lines = [];
  const waiters = [];
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      lines.push(line);
      for (const w of [...waiters]) {
        if (w.pattern.test(line)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(line);
        }
      }
    }
  });
  const exited = once(child, 'exit').then(([code]) => code);
  const host = {
    child, lines, exited,
    line(pattern) {
      const seen = lines.find((l) => pattern.test(l));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({pattern, resolve}));
    },
  };
  host.page = (await host.line(/^UI: /)).slice(4);
  host.url = viewAddress(host.page);
  return host;
}

function request(url, {method = 'GET', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {method, headers}, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the page runs the self-test round trip and the window renders', async () => {
  const host = await startHost(['--selftest', '--folder-answer', '/tmp/游戏']);
  const page = await (await getBrowser()).newPage({viewport: {width: 640, height: 420}});
  await page.goto(host.url);
  assert.equal(await host.exited, 0, host.lines.filter((l) => l.startsWith('FAIL')).join('\n'));
  assert.equal(await page.textContent('#fromNative'), '来自本机 ✓');
  await page.screenshot({path: path.join(shots, 'browser-view.png')});
  await page.close();
});

test('requests without the token, with a foreign Host or Origin are refused', async () => {
  const host = await startHost();
  const url = new URL(host.url);
  const token = url.pathname.split('/')[1];
  const port = url.port;
  const origin = `http://127.0.0.1:${port}`;
  const call = JSON.stringify({kind: 'native', member: 'echo', args: [1]});
  const send = (body) => request(new URL(`/${token}/call`, url),
      {method: 'POST', headers: {Origin: origin}, body});
  const post = (headers) => request(new URL(`/${token}/call`, url), {method: 'POST', headers, body: call});
  const cases = [
    ['the page', () => request(url), 200],
    ['the page by localhost', () => request(url, {headers: {Host: `localhost:${port}`}}), 200],
    ['no token', () => request(new URL('/app/test.htm', url)), 403],
    ['wrong token', () => request(new URL('/' + 'f'.repeat(32) + '/app/test.htm', url)), 403],
    ['token only as a prefix', () => request(new URL(`/${token}x/app/test.htm`, url)), 403],
    ['foreign Host', () => request(url, {headers: {Host: `attacker.example:${port}`}}), 403],
    ['Host on another port', () => request(url, {headers: {Host: '127.0.0.1:1'}}), 403],
    ['missing item', () => request(new URL(`/${token}/app/missing.htm`, url)), 404],
    ['call from the page', () => post({Origin: origin}), 200],
    ['call without Origin', () => post({}), 403],
    ['call from a foreign Origin', () => post({Origin: 'http://attacker.example'}), 403],
    ['call with a foreign Host', () => post({Origin: origin, Host: 'attacker.example'}), 403],
    ['call without the token', () => request(new URL('/call', url),
        {method: 'POST', headers: {Origin: origin}, body: call}), 403],
    ['call with a wrong token, however good its Origin and Referer',
      () => request(new URL('/' + '0'.repeat(32) + '/call', url), {method: 'POST', body: call,
        headers: {Origin: origin, Referer: url.href, 'Sec-Fetch-Site': 'same-origin'}}), 403],
    ['malformed call', () => send('{"kind":'), 400],
    ['member of the wrong type', () => send('{"kind":"native","member":5}'), 400],
    ['argument of the wrong type',
      () => send('{"kind":"window","op":"focus","args":{"focused":"yes"}}'), 400],
    ['arguments not a list', () => send('{"kind":"native","member":"echo","args":7}'), 200],
  ];
  for (const [name, send, status] of cases) assert.equal(await send(), status, name);
  host.child.kill('SIGTERM');
  await host.exited;
});

test('a modal box answers true and false', async () => {
  const host = await startHost();
  const context = await (await getBrowser()).newContext({viewport: {width: 640, height: 420}});
  const page = await context.newPage();
  await page.goto(host.url);
  await host.line(/^ready$/);
  for (const [button, answer] of [['#confirm', 'true'], ['#cancel', 'false']]) {
    await page.click('#ask');
    const box = page.frameLocator('iframe.vellarena-dialog');
    await box.locator('body[data-ready="1"]').waitFor();
    assert.equal(await box.locator('#title').textContent(), '问题');
    assert.equal(await box.locator('#confirm').textContent(), '继续');
    if (button === '#confirm') {
      await page.screenshot({path: path.join(shots, 'browser-view-box.png')});
    }
    await box.locator(button).click();
    await host.line(new RegExp(`^answered ${answer}$`));
    assert.equal(await page.textContent('#result'), answer);
  }
  await context.close();
  host.child.kill('SIGTERM');
  await host.exited;
});

test('focus and blur of the page reach the native side', async () => {
  // Headless Chromium never moves window focus between pages, so the page's own window
  // gets the events; the window view's test sees real focus from the X server.
  const host = await startHost();
  const page = await (await getBrowser()).newPage();
  await page.goto(host.url);
  await host.line(/^ready$/);
  await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
  await host.line(/^blur$/);
  await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
  await host.line(/^focus$/);
  // Repeats are not reported.
  await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
  assert.match(await page.evaluate(() => nativeInterface.focusReports()), /^(focus,)?blur,focus$/);
  await page.close();
  host.child.kill('SIGTERM');
  await host.exited;
});

test('without a display the folder picker is a folder browser in the page', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-home-'));
  fs.mkdirSync(path.join(home, '游戏', 'sub'), {recursive: true});
  fs.mkdirSync(path.join(home, 'other'));
  const host = await startHost([], {HOME: home, DISPLAY: '', WAYLAND_DISPLAY: ''});
  const page = await (await getBrowser()).newPage({viewport: {width: 640, height: 420}});
  await page.goto(host.url);
  await host.line(/^ready$/);
  await page.click('#pick');
  assert.equal(await page.textContent('.vellarena-folder-path'), home);
  await page.click('.vellarena-folder:text-is("游戏")');
  await page.waitForSelector(`.vellarena-folder-path:text-is("${home}/游戏")`);
  await page.screenshot({path: path.join(shots, 'browser-view-folders.png')});
  await page.click('.vellarena-folder-choose');
  assert.equal(await page.textContent('#folder'), 'file://' + encodeURI(home) + '/%E6%B8%B8%E6%88%8F');
  // Cancelling gives an empty answer.
  await page.click('#pick');
  await page.click('.vellarena-folder-cancel');
  assert.equal(await page.textContent('#folder'), '');
  await page.close();
  host.child.kill('SIGTERM');
  await host.exited;
});

test('the close button and closing the page both end the loop', async () => {
  for (const how of ['close button', 'page closed']) {
    const host = await startHost();
    const page = await (await getBrowser()).newPage();
    await page.goto(host.url);
    await host.line(/^ready$/);
    if (how === 'close button') await page.click('#close');
    else await page.close();
    assert.equal(await host.exited, 0, how);
    assert.ok(host.lines.includes('closed'), how);
    if (!page.isClosed()) await page.close();
  }
});

// Waits for `promise`, failing with `message` after `ms` (a hang, not a speed check).
function within(ms, promise, message) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A raw connection to the host; resolves once connected. `closed` resolves with what the
// server sent before the connection ended.
function rawConnection(url) {
  const socket = net.connect(Number(url.port), url.hostname);
  socket.on('error', () => {});  // a reset ends it as well
  let received = '';
  socket.on('data', (chunk) => { received += chunk.toString('latin1'); });
  const closed = new Promise((resolve) => socket.on('close', () => resolve(received)));
  return once(socket, 'connect').then(() => ({socket, closed}));
}

test('the opener is handed a private page, never the token', async () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-opener-'));
  const record = path.join(bin, 'opener.txt');
  // A stand-in for xdg-open that writes down its own command line as the system shows it.
  fs.writeFileSync(path.join(bin, 'xdg-open'),
      `#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/cmdline > '${record}.part'\n` +
      `mv '${record}.part' '${record}'\n`, {mode: 0o755});
  const host = await startHost([], {PATH: `${bin}:${process.env.PATH}`}, {open: true});
  const token = new URL(host.url).pathname.split('/')[1];
  for (let i = 0; i < 100 && !fs.existsSync(record); ++i) await new Promise((r) => setTimeout(r, 100));
  const opener = fs.readFileSync(record, 'utf8');
  assert.ok(!opener.includes(token), `the token on the opener's command line: ${opener}`);
  assert.ok(!host.page.includes(token) && !host.lines.some((l) => l.includes(token)),
      'the token in the output');
  const page = opener.trim().split('\n').pop();
  assert.equal('file://' + page, host.page);
  assert.equal((fs.statSync(page).mode & 0o777).toString(8), '600');
  assert.equal((fs.statSync(path.dirname(page)).mode & 0o777).toString(8), '700');
  // The browser given that page lands on the view.
  const tab = await (await getBrowser()).newPage();
  await tab.goto(host.page);
  await tab.waitForURL(host.url);
  await host.line(/^ready$/);
  assert.ok(!fs.existsSync(path.dirname(page)), 'the forwarding page is kept after it was used');
  await tab.close();
  assert.equal(await host.exited, 0);
});

test('slow and idle connections neither starve the page nor stay open', async () => {
  const host = await startHost();
  const url = new URL(host.url);
  const page = await (await getBrowser()).newPage();
  await page.goto(host.url);
  await host.line(/^ready$/);
  // Thirty connections that send a byte every 3 s (more than the library's usual worker
  // count), and five that send nothing.
  const slow = await Promise.all(Array.from({length: 35}, () => rawConnection(url)));
  const request = 'GET /' + 'x'.repeat(200) + ' HTTP/1.1\r\n';
  let sent = 0;
  const drip = setInterval(() => {
    for (const {socket} of slow.slice(0, 30)) if (!socket.destroyed) socket.write(request[sent % request.length]);
    ++sent;
  }, 3000);
  for (const {socket} of slow.slice(0, 30)) socket.write('G');
  // The page's own idle connections end meanwhile (1 s): its calls need new ones.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  try {
    // The page's calls and the native side's calls through the event stream go on.
    for (let i = 0; i < 3; ++i) {
      assert.equal(await within(15000, page.evaluate((n) => nativeInterface.echo(n), i),
          'a call of the page waited behind slow connections'), i);
    }
    // The server ends every one of them by its deadline, however often they send.
    const ended = await within(30000, Promise.all(slow.map((c) => c.closed)),
        'slow connections were kept open');
    assert.ok(ended.every((text) => text === ''), 'nothing answered to an incomplete request');
  } finally {
    clearInterval(drip);
    for (const {socket} of slow) socket.destroy();
  }
  await page.close();
  assert.equal(await host.exited, 0);
});

test('an oversized request head is refused and its connection closed', async () => {
  const host = await startHost();
  const url = new URL(host.url);
  const token = url.pathname.split('/')[1];
  for (const [name, head] of [
    ['a long request line', `GET /${token}/app/` + 'a'.repeat(1 << 20)],
    ['a long header', `GET /${token}/app/test.htm HTTP/1.1\r\nHost: ${url.host}\r\nX-Fill: ` + 'b'.repeat(1 << 20)],
    ['many headers', `GET /${token}/app/test.htm HTTP/1.1\r\n` + 'X-Fill: c\r\n'.repeat(100000)],
  ]) {
    const {socket, closed} = await rawConnection(url);
    // Up to 64 MiB, as fast as the server takes it: it must end the connection long before.
    const chunk = Buffer.from(head.slice(0, 65536));
    let written = 0;
    const pump = async () => {
      while (!socket.destroyed && written < 64 << 20) {
        const piece = written < head.length ? Buffer.from(head.slice(written, written + 65536)) : chunk;
        written += piece.length;
        if (!socket.write(piece)) {
          await new Promise((resolve) => { socket.once('drain', resolve); socket.once('close', resolve); });
        }
      }
    };
    pump().catch(() => {});
    const answer = await within(30000, closed, `${name}: the connection stayed open`);
    assert.ok(written < 64 << 20, `${name}: all of it was read`);
    assert.ok(answer === '' || answer.startsWith('HTTP/1.1 431 '), `${name}: ${answer.slice(0, 80)}`);
  }
  // The view still serves its page.
  assert.equal(await request(url), 200);
  host.child.kill('SIGTERM');
  await host.exited;
});
