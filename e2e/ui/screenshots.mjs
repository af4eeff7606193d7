// Screenshots of every screen and message box of the installer's window, in the WebKitGTK
// window under Xvfb and in headless Chromium through the browser view, against the local
// mirror in a temporary HOME. A screenshot tool, not a flow test: the boxes are reached by
// calling the page's own functions. Map installers are shot over the demo's picture and
// over a light and a dark one. In the browser view axe-core checks every screen and box
// that is shot (the boxes' frames too); the results go to OUTDIR/axe.json and a line per
// shot, and a violation of impact "serious" or "critical" fails the run. Run through
// scripts/ui-screenshots.
//   VELLARENA_SETUP=... VELLARENA_MIRROR_BIN=... node e2e/ui/screenshots.mjs OUTDIR [window|browser]...
import {chromium} from 'playwright-core';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {installerEnv, runBrowser, runWindow, startMirror, startXvfb} from './window_driver.mjs';

const setupProgram = process.env.VELLARENA_SETUP;
const mirrorProgram = process.env.VELLARENA_MIRROR_BIN;
const [outDir, ...chosen] = process.argv.slice(2);
if (!setupProgram || !mirrorProgram || !outDir) {
  console.error('usage: VELLARENA_SETUP=... VELLARENA_MIRROR_BIN=... node screenshots.mjs OUTDIR [window|browser]...');
  process.exit(2);
}
const views = chosen.length ? chosen : ['window', 'browser'];

// Runs in the installer's page. `prefix` names the view in the file names.
async function tour(prefix) {
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (done, what) => {
    for (const end = Date.now() + 30000; !done();) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  };
  // Numbered alike in both views (the folder browser is the browser view's only).
  const shot = async (name) => {
    await sleep(150);  // a frame for the last change to be painted
    await window.__tourShot(`${prefix}-${name}`);
  };
  const frame = () => document.querySelector('iframe.vellarena-dialog');
  // Waits for the message box to be drawn; returns its document.
  const box = async () => {
    await until(() => frame() && frame().contentDocument &&
        frame().contentDocument.readyState === 'complete' &&
        frame().contentDocument.body.dataset.ready === '1', 'the message box');
    return frame().contentDocument;
  };
  const answer = async (id) => {
    (await box()).getElementById(id).click();
    await until(() => !frame(), 'the message box to close');
  };
  // Boxes whose answers would end or restart the installation are taken away unanswered.
  const dismiss = () => {
    document.querySelector('.vellarena-overlay').remove();
    for (const element of document.body.children) element.inert = false;
  };
  const refreshSpace = async () => {
    $('edit').dispatchEvent(new Event('input'));
    await until(() => !$('chooseNext1').disabled, 'the space check');
  };

  await until(() => !$('chooseDiv').hidden && $('availableSpace').textContent !== '计算中',
      'the choose screen with the free space');
  await shot('01-choose');
  $('close').click();
  await box();
  await shot('02-exit-box');
  await answer('cancel');
  $('policy').click();
  await until(() => !$('chooseNext').disabled, 'the install button');
  await shot('03-choose-agreed');

  $('choosePath').click();
  await shot('04-custom');
  if (prefix === 'browser') {
    // Without a display the browser view's folder choice is a browser inside the page.
    $('change').click();
    await until(() => document.querySelector('.vellarena-folder-cancel'), 'the folder browser');
    await shot('05-custom-folder-browser');
    document.querySelector('.vellarena-folder-cancel').click();
  }
  window.setDiskSpace(5 * 1048576, false);
  await shot('06-custom-no-space');
  await refreshSpace();
  window.pathIsInvalid(0);
  await shot('07-custom-path-invalid');
  window.pathIsInvalid(1);
  await box();
  await shot('08-error-box');
  await answer('confirm');
  window.configServerInvalid();
  await box();
  await shot('09-config-failure-box');
  await answer('confirm');  // "重试": asks for the space again
  await refreshSpace();

  $('chooseBack').click();
  $('chooseNext').click();
  await until(() => !$('progressDiv').hidden && $('pro').value > 0, 'download progress');
  await shot('10-progress');
  $('close').click();
  await box();
  await shot('11-exit-box-installing');
  await answer('cancel');
  window.showConfirmReconnect();
  await box();
  await shot('12-network-lost-box');
  dismiss();
  window.onCheckFileErr('');
  await box();
  await shot('13-md5-failure-box');
  dismiss();
  window.onCheckFileErr('https://www.vellarena.example/files/vellarena-setup.exe');
  await box();
  await shot('14-md5-failure-box-link');
  dismiss();
  await until(() => !$('finishDiv').hidden, 'the finish screen');
  await shot('15-finish');
  $('close').click();  // on the finish screen: ends the program
}

// Runs in a map installer's page: its background on the first two screens, then exit.
// `prefix` names the view and the picture.
async function mapTour(prefix) {
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (done, what) => {
    for (const end = Date.now() + 30000; !done();) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  };
  await until(() => $('availableSpace').textContent !== '计算中', 'the free space');
  await sleep(500);  // the background image
  await window.__tourShot(`${prefix}-1-choose`);
  $('policy').click();
  $('choosePath').click();
  await sleep(150);
  await window.__tourShot(`${prefix}-2-custom`);
  $('close').click();
  await until(() => document.querySelector('iframe.vellarena-dialog'), 'the exit box');
  const frame = document.querySelector('iframe.vellarena-dialog');
  await until(() => frame.contentDocument && frame.contentDocument.body &&
      frame.contentDocument.body.dataset.ready === '1', 'the exit box');
  frame.contentDocument.getElementById('confirm').click();  // nothing installs: the program ends
}

// axe-core in the page and in every frame (the message boxes), then one run over all.
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const axeResults = {};
async function axeCheck(page, name) {
  for (const frame of page.frames()) {
    if (!await frame.evaluate(() => typeof window.axe === 'object')) await frame.evaluate(axeSource);
  }
  const result = await page.evaluate(() => window.axe.run(document, {resultTypes: ['violations']}));
  const violations = result.violations.map((v) => ({
    id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')),
  }));
  axeResults[name] = violations;
  console.log(`axe ${name}: ` + (violations.length ?
    violations.map((v) => `${v.id} (${v.impact}, ${v.nodes.length})`).join(', ') : 'no violations'));
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-screenshots-'));
fs.mkdirSync(outDir, {recursive: true});
const stop = [];
let failed = false;
try {
  // A slow mirror keeps the progress screen up for its boxes.
  // Map 1001 as an editor (q7) map, whose installer shows the map's background.
  const q7Map = (catalogue) => {
    const file = path.join(catalogue, 'message/v1/installer/background.json');
    const answers = JSON.parse(fs.readFileSync(file, 'utf8'));
    answers['1001'].data.q7Map = true;
    // Maps 1002 and 1003: the same editor map over a light and over a dark picture.
    for (const [id, colours] of [['1002', 'gradient:#ffffff-#f1e6c8'], ['1003', 'gradient:#000000-#1c1f26']]) {
      const image = `images/background-${id}.png`;
      execFileSync('convert', ['-size', '320x180', colours, path.join(catalogue, image)]);
      answers[id] = structuredClone(answers['1001']);
      answers[id].data.mapId = Number(id);
      answers[id].data.imageUrl = answers['1001'].data.imageUrl.replace('images/background.png', image);
    }
    fs.writeFileSync(file, JSON.stringify(answers));
  };
  const mirror = await startMirror(mirrorProgram, work, {rate: 40000, edit: q7Map});
  stop.push(() => mirror.child.kill());
  for (const view of views) {
    const {env} = installerEnv(work, `home-${view}`, mirror);
    // The plain installer through every screen, then a map installer (named by its file).
    const runs = [
      {pageScript: `() => (${tour})(${JSON.stringify(view)})`, args: []},
      ...[['1001', 'map'], ['1002', 'map-light'], ['1003', 'map-dark']].map(([id, name]) => ({
        pageScript: `() => (${mapTour})(${JSON.stringify(`${view}-${name}`)})`,
        args: ['--setup', path.join(work, `vellarena_setup@${id}.exe`)],
      })),
    ];
    let run;
    if (view === 'window') {
      const xvfb = await startXvfb();
      stop.push(() => xvfb.child.kill());
      run = (pageScript, args) => runWindow(
          {setupProgram, env, display: xvfb.display, pageScript, shots: outDir, work, args});
    } else if (view === 'browser') {
      const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync'],
      });
      stop.push(() => browser.close());
      run = (pageScript, args) => runBrowser(
          {setupProgram, env, pageScript, shots: outDir, browser, args, check: axeCheck});
    } else {
      throw new Error(`unknown view ${view} (window or browser)`);
    }
    for (const {pageScript, args} of runs) {
      const result = await run(pageScript, args);
      for (const name of result.taken) console.log(path.join(outDir, `${name}.png`));
      if (result.code !== 0) throw new Error(`vellarena-setup (${view}) ended with ${result.code}: ${result.stderr}`);
    }
  }
  if (Object.keys(axeResults).length) {
    fs.writeFileSync(path.join(outDir, 'axe.json'), JSON.stringify(axeResults, null, 2) + '\n');
    const grave = Object.entries(axeResults).flatMap(([name, list]) => list
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${name}: ${v.id} (${v.impact}) at ${v.nodes.join('; ')}`));
    if (grave.length) throw new Error('axe-core found:\n' + grave.join('\n'));
  }
} catch (e) {
  console.error(`ui-screenshots: ${e.message}`);
  failed = true;
} finally {
  for (const end of stop.reverse()) await end();
  fs.rmSync(work, {recursive: true, force: true});
}
process.exit(failed ? 1 : 0);
