// What the installer-window tests share: the built programs, a work folder, the local
// mirror, a temporary HOME, the installer in the browser view and headless Chromium.
// Screenshots go to UI_SHOT_DIR (a folder in the work folder when unset).
import {after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {chromium} from 'playwright-core';
import {homeEnv, makeHome, viewAddress} from './window_driver.mjs';

assert.ok(process.env.VELLARENA_SETUP && process.env.VELLARENA_MIRROR_BIN,
    'VELLARENA_SETUP and VELLARENA_MIRROR_BIN name the built programs');
// Absolute, since some tests start the installer from another folder.
export const setupProgram = path.resolve(process.env.VELLARENA_SETUP);
const mirrorProgram = path.resolve(process.env.VELLARENA_MIRROR_BIN);

export const work = fs.mkdtempSync(path.join(os.tmpdir(), 'installer-window-'));
export const shots = process.env.UI_SHOT_DIR || path.join(work, 'shots');
fs.mkdirSync(shots, {recursive: true});

const children = [];
let browser;  // the launch, shared by flows that run side by side
let mirrorsStarted = 0;
after(async () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  if (browser) await (await browser).close();
  if (!process.env.UI_SHOT_DIR) console.log(`screenshots kept in ${shots}`);
});

// Starts `program` and resolves with the first stdout line that matches `pattern`.
async function startAndRead(program, args, env, pattern, cwd = undefined) {
  const child = spawn(program, args,
      {env: {...process.env, ...env}, cwd, stdio: ['ignore', 'pipe', 'pipe']});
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

// Writes the demo catalogue `catalogue` (once per name) with the demo options given.
export function makeCatalogue(catalogue, demoArgs = []) {
  const dir = path.join(work, catalogue);
  if (!fs.existsSync(dir)) {
    execFileSync(mirrorProgram, ['demo', dir, ...demoArgs], {stdio: 'ignore'});
  }
  return dir;
}

// Serves the catalogue: over HTTPS with a fresh CA unless `tls` is false (a mirror that
// is stopped and started again on the same `port` must be plain HTTP: the installer
// keeps the CAs it trusted first). `stop()` ends it; the analytics receiver stores what it
// got in the file `analytics`.
export async function startMirror(catalogue, {demoArgs = [], serveArgs = [], tls = true, port = 0} = {}) {
  const dir = makeCatalogue(catalogue, demoArgs);
  const caPath = path.join(work, `${catalogue}-ca.pem`);
  const log = path.join(work, `${catalogue}-mirror-${++mirrorsStarted}.log`);
  const analytics = path.join(work, `${catalogue}-analytics-${mirrorsStarted}.jsonl`);
  const args = ['serve', dir, '--port', String(port), '--log', log, '--analytics', analytics,
    ...serveArgs];
  if (tls) args.push('--tls', '--ca-out', caPath);
  const mirror = await startAndRead(mirrorProgram, args, {}, /^(https?:\/\/\S+)$/);
  const stop = async () => {
    if (mirror.child.exitCode === null) mirror.child.kill();
    await mirror.exited;
  };
  return {...mirror, base: mirror.match[1], port: mirror.match[1].split(':').pop(),
    caPath: tls ? caPath : '', dir, log, analytics, stop};
}

export const newHome = (name) => makeHome(work, name);

// The installer in the browser view in `home`, pointed at `mirror` ({base, port, caPath}).
// `wrap` ([program, args]) starts it through another program, which ends by running it.
export async function startInstaller(home, mirror, args = [], extraEnv = {}, cwd = undefined,
    wrap = null) {
  const env = {...homeEnv(home, mirror), ...extraEnv};
  const command = [setupProgram, '--ui=browser', '--no-open', ...args];
  if (wrap) command.unshift(wrap[0], ...wrap[1]);
  const setup = await startAndRead(command[0], command.slice(1), env, /^UI: (\S+)$/, cwd);
  return {...setup, page: setup.match[1], url: viewAddress(setup.match[1])};
}

export async function openPage(url) {
  browser ??= chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await (await browser).newPage({viewport: {width: 976, height: 556}});
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(url);
  return page;
}

export const shot = (page, name) => page.screenshot({path: path.join(shots, `${name}.png`)});
export const dialog = (page) => page.frameLocator('iframe.vellarena-dialog');

// The receiver's records (one JSON object a line); the events as "name" or "name key=value".
export function analyticsRecords(file) {
  const records = fs.existsSync(file) ?
    fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : [];
  const events = records.filter((r) => r.dataType === 'e').map((r) => [r.eventId,
    ...Object.entries(r.attributes || {}).map(([k, v]) => `${k}=${v}`)].join(' '));
  return {records, events};
}

// A stand-in for xdg-open (there is no desktop here) that records its arguments.
export function fakeXdgOpen() {
  const bin = path.join(work, 'fake-bin');
  const record = path.join(work, 'xdg-open.args');
  fs.mkdirSync(bin, {recursive: true});
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`,
      {mode: 0o755});
  return {PATH: `${bin}:${process.env.PATH}`, record};
}

// Resolves once `read()` matches `pattern`.
export async function waitForText(read, pattern) {
  for (let i = 0; i < 100 && !pattern.test(read()); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.match(read(), pattern);
}

// Resolves with the text of `file` once it has some (the file is written by a child that
// the installer started and did not wait for).
export async function waitForFile(file) {
  for (let i = 0; i < 100; ++i) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (text) return text;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`${file} was not written`);
}
