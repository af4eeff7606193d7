// The installer's WebKitGTK window under a private X server: one quick install through the
// real page against the local mirror in a temporary HOME, driven by a script injected into
// the page (VELLARENA_UI_TEST_SCRIPT), with screenshots of the choose, progress and finish
// screens (kept in UI_SHOT_DIR when set).
// Run: VELLARENA_SETUP=build/dev/vellarena-setup
//      VELLARENA_MIRROR_BIN=build/dev/tools/mirror/vellarena-mirror
//      node --test e2e/ui/window_install.test.mjs
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {installerEnv, runWindow, startMirror, startXvfb} from './window_driver.mjs';

const setupProgram = process.env.VELLARENA_SETUP;
const mirrorProgram = process.env.VELLARENA_MIRROR_BIN;
assert.ok(setupProgram && mirrorProgram, 'VELLARENA_SETUP and VELLARENA_MIRROR_BIN name the built programs');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'window-install-'));
const shots = process.env.UI_SHOT_DIR || path.join(work, 'shots');
fs.mkdirSync(shots, {recursive: true});
const children = [];
after(() => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  if (!process.env.UI_SHOT_DIR) fs.rmSync(work, {recursive: true, force: true});
});

// Runs in the window's page: what a person does for a quick install.
async function quickInstall() {
  const $ = (id) => document.getElementById(id);
  const until = async (done, what) => {
    for (const end = Date.now() + 30000; !done();) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  await until(() => !$('chooseDiv').hidden && $('availableSpace').textContent !== '计算中',
      'the choose screen with the free space');
  if (!$('chooseNext').disabled) throw new Error('install button enabled before consent');
  await window.__tourShot('window-1-choose');
  $('policy').click();
  await until(() => !$('chooseNext').disabled, 'the install button');
  $('chooseNext').click();
  await until(() => !$('progressDiv').hidden && $('pro').value > 0, 'progress');
  await window.__tourShot('window-2-progress');
  await until(() => !$('finishDiv').hidden, 'the finish screen');
  await window.__tourShot('window-3-finish');
  $('close').click();  // on the finish screen: ends the program
}

// Distinct colours of a PNG: a blank or half-drawn window has very few.
const colours = (file) => Number(execFileSync('identify', ['-format', '%k', file], {encoding: 'utf8'}));

// One X server and one mirror for both tests; map 1001 is an editor (q7) map, whose
// installer shows the map's own background.
let xvfb, mirror;
before(async () => {
  xvfb = await startXvfb();
  children.push(xvfb.child);
  // A slow mirror keeps the progress screen up while it is shot.
  mirror = await startMirror(mirrorProgram, work, {rate: 400000, edit: (catalogue) => {
    const file = path.join(catalogue, 'message/v1/installer/background.json');
    const answers = JSON.parse(fs.readFileSync(file, 'utf8'));
    answers['1001'].data.q7Map = true;
    fs.writeFileSync(file, JSON.stringify(answers));
  }});
  children.push(mirror.child);
});

test('quick install in the WebKitGTK window', async () => {
  const {home, env} = installerEnv(work, 'home', mirror);

  const result = await runWindow({
    setupProgram, env, display: xvfb.display, pageScript: quickInstall, shots, work,
  });
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.taken, ['window-1-choose', 'window-2-progress', 'window-3-finish']);
  for (const name of result.taken) {
    const file = path.join(shots, `${name}.png`);
    assert.equal(execFileSync('identify', ['-format', '%wx%h', file], {encoding: 'utf8'}), '976x556');
    assert.ok(colours(file) > 100, `${name}.png looks blank`);
  }

  const dir = path.join(home, 'Games/vellarena');
  assert.ok(fs.existsSync(path.join(dir, 'Platform.exe')), 'Platform.exe installed');
  const leftovers = fs.readdirSync(path.join(home, 'Games'), {withFileTypes: true})
      .filter((e) => e.isFile()).map((e) => e.name);
  assert.deepEqual(leftovers, []);
  const registry = fs.readFileSync(path.join(home, '.config/vellarena/registry.reg'), 'utf8');
  assert.ok(registry.includes(`"InstallLocation"="${dir}"`), 'the uninstall entry names the folder');
});

// Runs in a map installer's window: the map's background must be a picture the page can
// show (the document itself cannot reach the network); then the exit box ends the program.
async function mapBackground() {
  const until = async (done, what) => {
    for (const end = Date.now() + 30000; !done();) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  await until(() => document.documentElement.getAttribute('customBg') === 'Demo Map', 'setbgImage');
  const url = /^url\("(.*)"\)$/.exec(document.body.style.backgroundImage)[1];
  await new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = resolve;
    image.onerror = () => reject(new Error('the background does not load: ' + url.slice(0, 60)));
    image.src = url;
  });
  await window.__tourShot('window-4-map-background');
  document.getElementById('close').click();
  await until(() => document.querySelector('iframe.vellarena-dialog')?.contentDocument?.body?.dataset.ready,
      'the exit box');
  document.querySelector('iframe.vellarena-dialog').contentDocument.getElementById('confirm').click();
}

test('a map installer\'s window shows the map\'s background', async () => {
  const {env} = installerEnv(work, 'home-map', mirror);
  const result = await runWindow({
    setupProgram, env, display: xvfb.display, pageScript: mapBackground, shots, work,
    args: ['--setup', path.join(work, 'vellarena_setup@1001.exe')],
  });
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.taken, ['window-4-map-background']);
});
