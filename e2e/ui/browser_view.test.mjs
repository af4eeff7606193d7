// Browser-view tests of the UI engine layer: the test host serves the test page on
// loopback and real headless Chromium (Debian's, driven by playwright-core) uses it.
// Run: UI_TEST_HOST=build/dev/tests/ui/ui_test_host node --test e2e/ui/browser_view.test.mjs
import {test, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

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
after(async () => {
  for (const child of hosts) child.kill('SIGKILL');  // left behind by a failed test
  if (browser) await browser.close();
});

// Starts the host; resolves once it printed its address.
async function startHost(args = [], env = {}) {
  const child = spawn(hostProgram, ['--ui=browser', '--no-open', ...args], {
    env: {...process.env, ...env},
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
  host.url = (await host.line(/^UI: /)).slice(4);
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
