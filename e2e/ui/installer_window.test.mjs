// The installer's window in the browser view, driven by real headless Chromium against
// the built vellarena-setup and the local mirror, in a temporary HOME. Screenshots of
// every screen go to UI_SHOT_DIR (a temporary folder when unset).
// Run: VELLARENA_SETUP=build/dev/vellarena-setup
//      VELLARENA_MIRROR_BIN=build/dev/tools/mirror/vellarena-mirror
//      node --test e2e/ui/installer_window.test.mjs
import {test, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {chromium} from 'playwright-core';

const setupProgram = process.env.VELLARENA_SETUP;
const mirrorProgram = process.env.VELLARENA_MIRROR_BIN;
assert.ok(setupProgram && mirrorProgram, 'VELLARENA_SETUP and VELLARENA_MIRROR_BIN name the built programs');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'installer-window-'));
const shots = process.env.UI_SHOT_DIR || path.join(work, 'shots');
fs.mkdirSync(shots, {recursive: true});

const children = [];
let browser;
after(async () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  if (browser) await browser.close();
  if (!process.env.UI_SHOT_DIR) console.log(`screenshots kept in ${shots}`);
});

// Starts `program` and resolves with the first stdout line that matches `pattern`.
async function startAndRead(program, args, env, pattern) {
  const child = spawn(program, args, {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  children.push(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = readline.createInterface({input: child.stdout});
  const exited = once(child, 'exit');
  for await (const line of lines) {
    const match = pattern.exec(line);
    if (match) {
      lines.on('line', () => {});  // keep draining
      return {child, match, exited, stderr: () => stderr};
    }
  }
  throw new Error(`${path.basename(program)} ended before printing ${pattern}: ${stderr}`);
}

async function startMirror(catalogue) {
  execFileSync(mirrorProgram, ['demo', path.join(work, catalogue)], {stdio: 'ignore'});
  const caPath = path.join(work, 'ca.pem');
  const mirror = await startAndRead(mirrorProgram,
      ['serve', path.join(work, catalogue), '--port', '0', '--tls', '--ca-out', caPath,
        '--log', path.join(work, 'mirror.log')], {}, /^(https:\/\/\S+)$/);
  return {...mirror, base: mirror.match[1], port: mirror.match[1].split(':').pop(), caPath};
}

function newHome(name) {
  const home = path.join(work, name);
  for (const sub of ['Desktop', '.config', '.local/share', 'run', 'tmp']) {
    fs.mkdirSync(path.join(home, sub), {recursive: true});
  }
  fs.chmodSync(path.join(home, 'run'), 0o700);
  return home;
}

async function startInstaller(home, mirror, args = []) {
  const env = {
    HOME: home, XDG_CONFIG_HOME: `${home}/.config`, XDG_DATA_HOME: `${home}/.local/share`,
    XDG_RUNTIME_DIR: `${home}/run`, TMPDIR: `${home}/tmp`,
    VELLARENA_MIRROR: mirror.base, VELLARENA_CA_BUNDLE: mirror.caPath,
    VELLARENA_HTTPDNS: `127.0.0.1:${mirror.port}`,
    VELLARENA_HTTPDNS_DIRECTORY: `127.0.0.1:${mirror.port}`,
    DISPLAY: '', WAYLAND_DISPLAY: '',
  };
  const setup = await startAndRead(setupProgram, ['--ui=browser', '--no-open', ...args], env,
      /^UI: (\S+)$/);
  return {...setup, url: setup.match[1]};
}

async function openPage(url) {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({viewport: {width: 976, height: 556}});
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(url);
  return page;
}

const shot = (page, name) => page.screenshot({path: path.join(shots, `${name}.png`)});
const dialog = (page) => page.frameLocator('iframe.vellarena-dialog');

test('quick install: consent, install now, progress, finish', async () => {
  const mirror = await startMirror('cat');
  const home = newHome('home-quick');
  const setup = await startInstaller(home, mirror);
  const page = await openPage(setup.url);

  // The consent screen; the space check fills the custom screen's labels in the background.
  await page.locator('#chooseDiv').waitFor();
  await assert.rejects(page.locator('#chooseNext:enabled').waitFor({timeout: 500}));
  await page.locator('#availableSpace').filter({hasNotText: '计算中'}).waitFor({state: 'attached'});
  assert.equal(await page.locator('#edit').inputValue(), path.join(home, 'Games/vellarena'));
  await shot(page, '1-choose');

  // The exit box, answered with "取消": the installer stays.
  await page.locator('#close').click();
  await dialog(page).locator('#confirm').waitFor();
  await shot(page, '2-exit-box');
  await dialog(page).locator('#cancel').click();
  await page.locator('iframe.vellarena-dialog').waitFor({state: 'detached'});

  await page.locator('label:has(#policy)').click();
  assert.ok(await page.locator('#policy').isChecked());
  await page.locator('#chooseNext:enabled').waitFor();
  await page.locator('#choosePath:enabled').click();
  await page.locator('#chooseDiv1').waitFor();
  assert.match(await page.locator('#requiredSpace').textContent(), /^\d+(\.\d)?(B|KB|MB|GB)$/);
  await shot(page, '3-custom');
  await page.locator('#chooseBack').click();

  // Every title the progress screen shows, as it is set.
  await page.evaluate(() => {
    window.titlesSeen = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.titlesSeen.push(n.textContent);
    }).observe(document.getElementById('progressTitle'), {childList: true});
  });
  await page.locator('#chooseNext').click();
  await page.locator('#progressDiv').waitFor();
  await shot(page, '4-progress');
  await page.locator('#finishDiv').waitFor();
  const seen = await page.evaluate(() => window.titlesSeen);
  assert.ok(seen.includes('平台客户端下载中...'), `titles seen: ${seen}`);
  assert.ok(seen.includes('平台客户端安装中...'), `titles seen: ${seen}`);
  assert.equal(await page.locator('#pro').getAttribute('value') ?? '', '100');
  await shot(page, '5-finish');

  const dir = path.join(home, 'Games/vellarena');
  assert.ok(fs.existsSync(path.join(dir, 'Platform.exe')), 'Platform.exe installed');
  const leftovers = fs.readdirSync(path.join(home, 'Games'), {withFileTypes: true})
      .filter((e) => e.isFile()).map((e) => e.name);
  assert.deepEqual(leftovers, []);

  // The finish screen's close button ends the program.
  await page.locator('#close').click();
  const [code] = await setup.exited;
  assert.equal(code, 0, setup.stderr());
  await page.close();
  mirror.child.kill();
  await mirror.exited;
});
