// The installer window's page as a user meets it, in the browser view against the local
// mirror (real headless Chromium, the built programs, a temporary HOME each): message
// boxes as dialogs (two at once, keys, focus), the quick install with keys only, a local
// file error during the installation, and the start of a variant that finds its
// platform installed and starts it (through ui_test_host --installer, which runs the
// same window in any variant), also in the WebKitGTK window under Xvfb.
// Run: VELLARENA_SETUP=build/dev/vellarena-setup
//      VELLARENA_MIRROR_BIN=build/dev/tools/mirror/vellarena-mirror
//      UI_TEST_HOST=build/dev/tests/ui/ui_test_host node --test e2e/ui/installer_page.test.mjs
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  startMirror, newHome, startInstaller, openPage, shot, dialog, setupProgram, waitForFile,
} from './installer_support.mjs';
import {homeEnv, startXvfb} from './window_driver.mjs';

const limit = {timeout: 60000};  // a hang fails the test instead of the whole run

async function start(name, mirror, extraEnv = {}, wrap = null) {
  const home = newHome(name);
  const setup = await startInstaller(home, mirror, [], {VELLARENA_STANDIN_STEP_MS: '10', ...extraEnv},
      undefined, wrap && wrap(home));
  const page = await openPage(setup.url);
  await page.locator('body[data-screen="chooseDiv"]').waitFor({state: 'attached'});
  return {home, setup, page};
}

const boxCount = (page) => page.locator('iframe.vellarena-dialog').count();
// The id of the focused element inside the top box, or null when the focus is elsewhere.
const focusInBox = (page) => page.evaluate(() => {
  const frames = document.querySelectorAll('iframe.vellarena-dialog');
  const top = frames[frames.length - 1];
  if (!top || document.activeElement !== top) return null;
  return top.contentDocument.activeElement.id;
});

describe('installer page', {concurrency: 3}, () => {
  test('two boxes asked for in one tick: both shown, answered, removed, answers delivered', limit, async () => {
    const mirror = await startMirror('page-boxes');
    const {setup, page} = await start('home-boxes', mirror);
    await page.evaluate(() => {
      window.boxAnswers = [];
      for (const title of ['甲', '乙']) {
        vellarenaUi.messageBox({title, message: title + '?', buttons: ['否', '是']})
            .then((answer) => window.boxAnswers.push([title, answer]));
      }
    });
    const frames = page.locator('iframe.vellarena-dialog');
    await frames.nth(1).contentFrame().locator('body[data-ready="1"]').waitFor({state: 'attached'});
    assert.equal(await frames.nth(0).contentFrame().locator('#title').textContent(), '甲');
    assert.equal(await frames.nth(1).contentFrame().locator('#title').textContent(), '乙');
    await frames.nth(1).contentFrame().locator('#confirm').click();
    await page.waitForFunction(() => document.querySelectorAll('iframe.vellarena-dialog').length === 1);
    assert.equal(await focusInBox(page), 'cancel', 'the focus goes to the box below');
    await frames.nth(0).contentFrame().locator('#cancel').click();
    await page.waitForFunction(() => window.boxAnswers.length === 2);
    assert.deepEqual(await page.evaluate(() => window.boxAnswers), [['乙', true], ['甲', false]]);
    assert.equal(await page.locator('.vellarena-overlay').count(), 0);
    // The page answers clicks again.
    await page.locator('label:has(#policy)').click();
    assert.ok(await page.locator('#policy').isChecked());
    await setup.child.kill();
    await mirror.stop();
  });

  test('a message box is a dialog: labelled, focus in and back, Tab stays, Escape cancels', limit, async () => {
    const mirror = await startMirror('page-dialog');
    const {setup, page} = await start('home-dialog', mirror);
    await page.locator('#close').focus();
    await page.keyboard.press('Enter');
    const box = dialog(page);
    await box.locator('body[data-ready="1"]').waitFor({state: 'attached'});
    const role = await box.locator('#box').evaluate((e) => ({
      role: e.getAttribute('role'), modal: e.getAttribute('aria-modal'),
      label: document.getElementById(e.getAttribute('aria-labelledby')).textContent,
    }));
    assert.deepEqual(role, {role: 'dialog', modal: 'true', label: '退出安装程序'});
    assert.equal(await page.locator('iframe.vellarena-dialog').getAttribute('title'), '退出安装程序');
    assert.equal(await focusInBox(page), 'cancel');
    const seen = new Set();
    for (let i = 0; i < 5; ++i) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      await page.keyboard.press('Tab');
      seen.add(await focusInBox(page));
    }
    assert.ok(![...seen].includes(null), `Tab left the box: ${[...seen]}`);
    assert.ok(await page.locator('#chooseDiv').evaluate((e) => e.closest('[inert]') !== null),
        'the page behind the box is inert');
    await shot(page, 'page-dialog-focus');
    await page.keyboard.press('Escape');
    await page.locator('iframe.vellarena-dialog').waitFor({state: 'detached'});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'close');
    assert.equal(setup.child.exitCode, null, 'Escape answers as "取消": the installer runs on');
    await setup.child.kill();
    await mirror.stop();
  });

  test('the quick install with keys only', limit, async () => {
    const mirror = await startMirror('page-keys');
    const {home, setup, page} = await start('home-keys', mirror);
    const focused = () => page.evaluate(() => document.activeElement.id);
    const tabTo = async (id, key = 'Tab') => {
      for (let i = 0; i < 10 && await focused() !== id; ++i) await page.keyboard.press(key);
      assert.equal(await focused(), id, `${key} reaches #${id}`);
    };
    await tabTo('policy');
    await page.keyboard.press('Space');
    assert.ok(await page.locator('#policy').isChecked());
    await page.locator('#chooseNext:enabled').waitFor();
    await tabTo('chooseNext', 'Shift+Tab');
    await shot(page, 'page-keys-focus');
    await page.keyboard.press('Enter');
    await page.locator('#finishDiv').waitFor();
    assert.equal(await focused(), 'finishLaunch', 'the finish screen starts with its button');
    await page.keyboard.press('Enter');
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    await waitForFile(path.join(home, 'Games/vellarena/Platform.exe.launched'));
    await mirror.stop();
  });

  // A full file system: the folder's space looked fine, but no file can be made in it (a
  // tmpfs of few inodes, in a mount namespace of the installer's own; root only).
  const namespaces = process.getuid() === 0 && (() => {
    try {
      execFileSync('unshare', ['-m', 'true']);
      return true;
    } catch {
      return false;
    }
  })();
  test('a full disk during the installation: the system\'s reason, then "重试" goes on', {
    ...limit, skip: !namespaces && 'needs root and mount namespaces',
  }, async () => {
    const mirror = await startMirror('page-full');
    const games = (home) => path.join(home, 'Games');
    const wrap = (home) => fs.mkdirSync(games(home)) || ['unshare', ['-m', 'sh', '-c',
      'mount -t tmpfs -o size=64m,nr_inodes=2,mode=0755 tmpfs "$1" && mkdir "$1/vellarena" && ' +
      'shift && exec "$@"', 'sh', games(home)]];
    const {home, setup, page} = await start('home-full', mirror, {}, wrap);
    await page.locator('label:has(#policy)').click();
    await page.locator('#chooseNext:enabled').click();
    const box = dialog(page);
    await box.locator('body[data-ready="1"]').waitFor({state: 'attached'});
    assert.equal(await box.locator('#title').textContent(), '无法写入文件');
    assert.match(await box.locator('#message').textContent(), /No space left on device/);
    assert.deepEqual(await box.locator('.buttons button:visible').allTextContents(), ['退出', '重试']);
    await shot(page, 'page-full-disk');
    // Room made in the installer's own namespace; "重试" begins again and finishes.
    execFileSync('nsenter', ['-t', String(setup.child.pid), '-m', 'mount', '-o',
      'remount,nr_inodes=10000', games(home)]);
    await box.locator('#confirm').click();
    await page.locator('#finishDiv').waitFor();
    await page.locator('#close').click();
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    await mirror.stop();
  });
});

// A variant other than "dz" that finds its platform installed starts it, tells so briefly
// and ends by itself; the single-instance lock is free right after.
describe('installed platform at start', {concurrency: 2}, () => {
  const host = process.env.UI_TEST_HOST && path.resolve(process.env.UI_TEST_HOST);

  function installedHome(name) {
    const home = newHome(name);
    const dir = path.join(home, 'Games/Stormhold');
    fs.mkdirSync(dir, {recursive: true});
    fs.writeFileSync(path.join(dir, 'Launcher.exe'),
        `#!/bin/sh\nprintf '%s\\n' "$@" > "$0.launched"\n`, {mode: 0o755});
    fs.mkdirSync(path.join(home, '.config/vellarena'), {recursive: true});
    fs.writeFileSync(path.join(home, '.config/vellarena/registry.reg'),
        '[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\' +
        `Uninstall\\Stormhold]\n"UninstallString"="${dir}/uninst.exe"\n`);
    return {home, launched: path.join(dir, 'Launcher.exe.launched')};
  }

  // Starts the "prod" variant; resolves once it printed `pattern` (or ended).
  function startProd(home, args, env = {}) {
    const mirror = {base: 'http://127.0.0.1:9', port: 9, caPath: ''};
    const child = spawn(host, ['--installer', 'prod', ...args],
        {env: {...process.env, ...homeEnv(home, mirror), ...env}, stdio: ['ignore', 'pipe', 'pipe']});
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const exited = once(child, 'exit');
    const lines = readline.createInterface({input: child.stdout});
    const url = new Promise((resolve) => {
      lines.on('line', (line) => { if (line.startsWith('UI: ')) resolve(line.slice(4)); });
      lines.on('close', () => resolve(null));
    });
    return {child, exited, url, stderr: () => stderr};
  }

  test('browser view: the notice, the end, and a second start that is not swallowed', {
    ...limit, skip: !host && 'UI_TEST_HOST names ui_test_host',
  }, async () => {
    const {home, launched} = installedHome('home-installed-browser');
    for (const round of [1, 2]) {
      const run = startProd(home, ['--ui=browser', '--no-open']);
      const url = await run.url;
      assert.ok(url, `round ${round}: the window is shown (${run.stderr()})`);
      const page = await openPage(url);
      await page.locator('#noticeDiv').waitFor();
      if (round === 1) await shot(page, 'page-installed-notice');
      const [code] = await run.exited;
      assert.equal(code, 0, run.stderr());
      await page.close();
      assert.ok(fs.existsSync(launched), 'the installed platform was started');
      fs.rmSync(launched);
    }
  });

  test('WebKitGTK window: ends by itself', {
    ...limit, skip: !host && 'UI_TEST_HOST names ui_test_host',
  }, async () => {
    const {home, launched} = installedHome('home-installed-window');
    const xvfb = await startXvfb();
    try {
      for (const round of [1, 2]) {
        const run = startProd(home, ['--ui=window'], {
          DISPLAY: xvfb.display, WEBKIT_DISABLE_DMABUF_RENDERER: '1', GSETTINGS_BACKEND: 'memory',
          NO_AT_BRIDGE: '1',
        });
        const [code] = await run.exited;
        assert.equal(code, 0, `round ${round}: ${run.stderr()}`);
        assert.ok(fs.existsSync(launched), `round ${round}: the installed platform was started`);
        fs.rmSync(launched);
      }
    } finally {
      xvfb.child.kill();
    }
  });
});
