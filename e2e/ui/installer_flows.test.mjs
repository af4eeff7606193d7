// The installer window's flows beyond the quick install, in the browser view: the custom
// install, too little space, an invalid folder, no mirror at start, an unusable
// configuration and its retry, a network lost during the download, a file that fails its
// check and the exit confirmation. Real headless Chromium, the built vellarena-setup and the local mirror,
// each installer in a temporary HOME. Screenshots go to UI_SHOT_DIR.
// Run: VELLARENA_SETUP=build/dev/vellarena-setup
//      VELLARENA_MIRROR_BIN=build/dev/tools/mirror/vellarena-mirror
//      node --test e2e/ui/installer_flows.test.mjs
import {describe, test, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {startMirror, makeCatalogue, work, newHome, startInstaller, openPage, shot, dialog} from './installer_support.mjs';

const setupFile = 'vellarena-2.0.51.23078.exe';
const limit = {timeout: 60000};  // a hang fails the flow instead of the whole run

// Mirrors that flows share, started on first use: one with a game package large enough
// to change the required space visibly.
const shared = new Map();
const sharedMirror = (catalogue, options) => {
  if (!shared.has(catalogue)) shared.set(catalogue, startMirror(catalogue, options));
  return shared.get(catalogue);
};
const gameMirror = () => sharedMirror('game', {demoArgs: ['--game-padding', '1048576']});
// Flows that act during the download pause their own slow mirror (SIGSTOP) once it has
// begun, since on a busy machine no rate alone keeps the download running long enough; a
// pause of a few seconds is well inside the downloader's low-speed limit (30 s). Their
// setup program is the build's stand-in padded to 1.5 MiB (a release build's is about
// 110 KB, a debug build's 1 MB), so that the download takes about 8 s in either build.
const slowRate = ['--rate', '100000'];
function paddedStandin() {
  const file = path.join(work, 'standin-padded');
  if (!fs.existsSync(file)) {
    const standin = fs.readFileSync(path.join(makeCatalogue('standin'), '4/pf/files', setupFile));
    const size = Math.max(standin.length, 1.5 * 1048576);
    fs.writeFileSync(file, Buffer.concat([standin, Buffer.alloc(size - standin.length)]), {mode: 0o755});
  }
  return file;
}
const slowCatalogue = () => ({demoArgs: ['--standin', paddedStandin()], serveArgs: slowRate});
const pause = (mirror) => mirror.child.kill('SIGSTOP');
const resume = (mirror) => mirror.child.kill('SIGCONT');
after(async () => {
  for (const mirror of shared.values()) await (await mirror).stop();
});

const bytesOf = (text) => {
  const match = /^(\d+(?:\.\d)?)(B|KB|MB|GB)/.exec(text);
  assert.ok(match, `a size: ${text}`);
  return Number(match[1]) * {B: 1, KB: 1024, MB: 1048576, GB: 1073741824}[match[2]];
};

async function start(name, mirror) {
  const home = newHome(name);
  // The setup stand-in without its pauses between progress steps.
  const setup = await startInstaller(home, mirror, [], {VELLARENA_STANDIN_STEP_MS: '10'});
  const page = await openPage(setup.url);
  // main.js has run (its handlers are attached) once it has shown the first screen.
  await page.locator('body[data-screen="chooseDiv"]').waitFor({state: 'attached'});
  return {home, setup, page};
}

// Ticks the policy box and opens the custom screen.
async function openCustom(page) {
  await page.locator('label:has(#policy)').click();
  await page.locator('#choosePath:enabled').click();
  await page.locator('#chooseDiv1').waitFor();
}

// The texts of both space labels once the space check has answered.
async function spaceLabels(page) {
  for (const id of ['#requiredSpace', '#availableSpace']) {
    await page.locator(id).filter({hasNotText: '计算中'}).waitFor({state: 'attached'});
  }
  return {
    required: await page.locator('#requiredSpace').textContent(),
    available: await page.locator('#availableSpace').textContent(),
  };
}

// The open message box: its title, message text, links and the labels of its buttons.
async function messageBox(page) {
  const box = dialog(page);
  await box.locator('body[data-ready="1"]').waitFor({state: 'attached'});
  return {
    title: await box.locator('#title').textContent(),
    message: await box.locator('#message').textContent(),
    links: await box.locator('#message a').evaluateAll((links) => links.map((a) => a.href)),
    buttons: await box.locator('.buttons button:visible').allTextContents(),
  };
}

async function answerBox(page, button) {
  await dialog(page).locator(button).click();
  await page.locator('iframe.vellarena-dialog').waitFor({state: 'detached'});
}

// Every text the progress title shows, as it is set.
async function watchTitles(page) {
  await page.evaluate(() => {
    window.titlesSeen = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.titlesSeen.push(n.textContent);
    }).observe(document.getElementById('progressTitle'), {childList: true});
  });
}

const waitForProgress = (page) =>
  page.waitForFunction(() => Number(document.getElementById('pro').value) > 0);

// The finish screen's close button ends the program with 0.
async function closeFinished(setup, page) {
  await page.locator('#close').click();
  const [code] = await setup.exited;
  assert.equal(code, 0, setup.stderr());
  await page.close();
}

// The private folder beside the downloads where they are made, with their records.
const privateFolder = (home) => path.join(home, 'Games', `.vellarena-${process.getuid()}`);

// Files (downloads, records) left in a folder.
const filesIn = (dir) => fs.existsSync(dir)
  ? fs.readdirSync(dir, {withFileTypes: true}).filter((e) => e.isFile()).map((e) => e.name).sort()
  : [];

// Closing during the download opens the exit box; the download is paused meanwhile.
async function closeWhileInstalling(name, mirror) {
  const run = await start(name, mirror);
  await run.page.locator('label:has(#policy)').click();
  await run.page.locator('#chooseNext:enabled').click();
  await waitForProgress(run.page);
  pause(mirror);
  await run.page.locator('#close').click();
  assert.deepEqual(await messageBox(run.page), {
    title: '退出安装程序', message: '您确定要退出“Nimbra”安装程序吗？', links: [],
    buttons: ['取消', '确认'],
  });
  return run;
}

// The flows run side by side, the longest first: each spends most of its time waiting.
describe('installer window flows', {concurrency: 4}, () => {
  test('exit confirmation, "取消": the installation goes on to the end', limit, async () => {
    const mirror = await startMirror('stay', slowCatalogue());
    const {home, setup, page} = await closeWhileInstalling('home-stay', mirror);
    await answerBox(page, '#cancel');
    assert.ok(await page.locator('#progressDiv').isVisible(), 'still installing');
    resume(mirror);
    await page.locator('#finishDiv').waitFor();
    const dir = path.join(home, 'Games/vellarena');
    assert.ok(fs.existsSync(path.join(dir, 'Platform.exe')));
    const switches = fs.readFileSync(path.join(dir, 'setup-switches.txt'), 'utf8').split('\n');
    assert.ok(switches.includes('/MLNK=1') && switches.includes('/MARN=1'), switches.join(' '));
    await closeFinished(setup, page);
    await mirror.stop();
  });

  test('network lost during the download: the question, then "重试安装" finishes', limit, async () => {
    const slow = await startMirror('network', {tls: false, ...slowCatalogue()});
    const {home, setup, page} = await start('home-network', slow);
    await page.locator('label:has(#policy)').click();
    await watchTitles(page);
    await page.locator('#chooseNext:enabled').click();
    await waitForProgress(page);
    // Paused first, so the download cannot end before the network goes; then gone.
    pause(slow);
    slow.child.kill('SIGKILL');
    await slow.stop();
    // The silent retries (three per connection) take about 2 s: the downloader pauses
    // 500 ms between attempts.
    assert.deepEqual(await messageBox(page), {
      title: '网络丢失', message: '网络连接中断请重试下载安装', links: [], buttons: ['退出', '重试安装'],
    });
    assert.equal(await page.locator('#progSpeed').textContent(), '0KB/s');
    await shot(page, 'flows-5-network-lost');
    // The installation stopped; what it downloaded stays for the retry.
    assert.deepEqual(filesIn(privateFolder(home)), [`${setupFile}.cfg`, `${setupFile}.downloading`]);

    const mirror = await startMirror('network', {tls: false, port: slow.port});
    await answerBox(page, '#confirm');
    await shot(page, 'flows-5-retrying');
    await page.locator('#finishDiv').waitFor();
    assert.ok((await page.evaluate(() => window.titlesSeen)).includes('重试中...'));
    assert.ok(fs.existsSync(path.join(home, 'Games/vellarena/Platform.exe')));
    assert.deepEqual(filesIn(path.join(home, 'Games')), []);
    assert.deepEqual(filesIn(privateFolder(home)), []);
    // The retry went on from where the first run stopped: less than the whole file again.
    const again = fs.readFileSync(mirror.log, 'utf8').split('\n')
        .filter((line) => line.startsWith(`GET /4/pf/files/${setupFile} `))
        .map((line) => /bytes=(\d+)-(\d+)$/.exec(line))
        .reduce((sum, range) => sum + Number(range[2]) - Number(range[1]), 0);
    const size = fs.statSync(path.join(mirror.dir, '4/pf/files', setupFile)).size;
    assert.ok(again > 0 && again < size, `${again} of ${size} bytes fetched again`);
    await closeFinished(setup, page);
    await mirror.stop();
  });

  test('custom install: own folder, game package, no launcher entry or autostart', limit, async () => {
    const {home, setup, page} = await start('home-custom', await gameMirror());
    await openCustom(page);
    const before = await spaceLabels(page);
    assert.ok(bytesOf(before.required) > 0, before.required);
    assert.ok(bytesOf(before.available) > 0, before.available);
    await shot(page, 'flows-1-custom');

    const dir = path.join(home, 'Other Games', 'vellarena');
    await page.locator('#edit').fill(dir);
    await page.locator('label:has(#downLoadGame)').click();
    await page.locator('#requiredSpace').filter({hasNotText: before.required}).waitFor();
    const required = await page.locator('#requiredSpace').textContent();
    // Twice the selected downloads: the 1 MiB of padding counts twice.
    assert.ok(bytesOf(required) >= bytesOf(before.required) + 2 * 1048576 - 0.1 * 1048576,
        `${before.required} -> ${required}`);
    for (const box of ['shortcut', 'lanuch']) {
      await page.locator(`label:has(#${box})`).click();
      assert.equal(await page.locator(`#${box}`).isChecked(), false);
    }
    await shot(page, 'flows-1-custom-changed');

    await page.locator('#chooseNext1:enabled').click();
    await page.locator('#progressDiv').waitFor();
    await page.locator('#finishDiv').waitFor();
    await shot(page, 'flows-1-finish');

    assert.ok(fs.existsSync(path.join(dir, 'Platform.exe')), 'Platform.exe in the chosen folder');
    assert.ok(fs.existsSync(path.join(dir, 'Games/q7/2.0/game/Editor.exe')), 'game package unpacked');
    assert.ok(!fs.existsSync(path.join(home, 'Games/vellarena')), 'nothing in the default folder');
    const switches = fs.readFileSync(path.join(dir, 'setup-switches.txt'), 'utf8').split('\n');
    assert.ok(switches.includes(`/D=${dir}`), switches.join(' '));
    assert.ok(!switches.includes('/MLNK=1') && !switches.includes('/MARN=1'), switches.join(' '));
    assert.deepEqual(filesIn(path.join(home, '.config/autostart')), []);
    for (const entry of filesIn(path.join(home, 'Desktop'))) {
      const text = fs.readFileSync(path.join(home, 'Desktop', entry), 'utf8');
      assert.doesNotMatch(text, /(Launcher|Platform)\.exe/, `launcher entry ${entry}`);
    }
    assert.deepEqual(filesIn(path.join(home, 'Other Games')), []);
    await closeFinished(setup, page);
  });

  test('exit confirmation, "确认": cancelled, the partial download and its record kept', limit, async () => {
    const mirror = await startMirror('exit', slowCatalogue());
    const {home, setup, page} = await closeWhileInstalling('home-exit', mirror);
    await shot(page, 'flows-7-exit-box');
    await dialog(page).locator('#confirm').click();
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    await page.close();
    assert.deepEqual(filesIn(privateFolder(home)), [`${setupFile}.cfg`, `${setupFile}.downloading`]);
    assert.ok(!fs.existsSync(path.join(home, 'Games/vellarena/Platform.exe')));
    mirror.child.kill('SIGKILL');
    await mirror.stop();
  });

  test('configuration unusable at start: the error box, then "重试" once the mirror is back', limit, async () => {
    // The mirror answers the installer manifest with an error page (a server that is not
    // there gives the built-in documents instead). Plain HTTP: it is started again.
    const broken = await startMirror('broken', {demoArgs: ['--bad-manifest'], tls: false});
    const {home, setup, page} = await start('home-config', broken);
    assert.deepEqual(await messageBox(page), {
      title: '错误', message: '获取配置信息失败，请稍后重试。', links: [], buttons: ['退出', '重试'],
    });
    await shot(page, 'flows-4-config-error');
    await broken.stop();

    const mirror = await startMirror('plain', {tls: false, port: broken.port});
    await answerBox(page, '#confirm');
    await page.locator('#requiredSpace').filter({hasNotText: /^(计算中|0B)$/}).waitFor({state: 'attached'});
    // Twice the served setup program (its size depends on the build), not the built-in
    // documents' figure.
    const served = fs.statSync(path.join(mirror.dir, '4/pf/files', setupFile)).size;
    const required = bytesOf(await page.locator('#requiredSpace').textContent());
    assert.ok(Math.abs(required - 2 * served) <= 0.05 * 2 * served, `${required} for ${served}`);
    await page.locator('label:has(#policy)').click();
    await page.locator('#choosePath').click();
    await spaceLabels(page);
    await shot(page, 'flows-4-config-retried');
    await page.locator('#chooseNext1:enabled').click();
    await page.locator('#finishDiv').waitFor();
    assert.ok(fs.existsSync(path.join(home, 'Games/vellarena/Platform.exe')));
    await closeFinished(setup, page);
    await mirror.stop();
  });

  test('not enough space: the warning, and both install buttons stay disabled', limit, async () => {
    const mirror = await startMirror('huge', {demoArgs: ['--declared-size', String(2 ** 50)]});
    const {setup, page} = await start('home-space', mirror);
    await openCustom(page);
    const labels = await spaceLabels(page);
    assert.match(labels.available, / 磁盘空间不足$/);
    assert.equal(bytesOf(labels.required), 2 * 2 ** 50);
    for (const id of ['#requiredSpace', '#availableSpace']) {
      assert.equal(await page.locator(id).evaluate((e) => e.style.color), 'rgb(211, 47, 47)');
    }
    assert.ok(await page.locator('#chooseNext1').isDisabled());
    await shot(page, 'flows-2-no-space');

    // The policy box, unticked and ticked again, enables neither install button.
    await page.locator('#chooseBack').click();
    for (let i = 0; i < 2; ++i) await page.locator('label:has(#policy)').click();
    assert.ok(await page.locator('#policy').isChecked());
    assert.ok(await page.locator('#choosePath').isEnabled());
    assert.ok(await page.locator('#chooseNext').isDisabled());
    await page.locator('#choosePath').click();
    assert.ok(await page.locator('#chooseNext1').isDisabled());

    // Leaving: the exit box, answered with "确认".
    await page.locator('#close').click();
    assert.equal((await messageBox(page)).title, '退出安装程序');
    await dialog(page).locator('#confirm').click();
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    await page.close();
    await mirror.stop();
  });

  test('invalid folder: the error box, nothing created', limit, async () => {
    const {home, setup, page} = await start('home-invalid', await gameMirror());
    await openCustom(page);
    const dir = path.join(home, 'a<b');
    await page.locator('#edit').fill(dir);
    await spaceLabels(page);
    await page.locator('#chooseNext1:enabled').click();
    assert.deepEqual(await messageBox(page), {
      title: '错误', message: '目标文件夹创建失败，请重新下载。', links: [], buttons: ['确定'],
    });
    await shot(page, 'flows-3-invalid-folder');
    await answerBox(page, '#confirm');
    assert.ok(await page.locator('#chooseDiv1').isVisible());
    assert.ok(!fs.existsSync(dir));

    await page.locator('#close').click();
    await answerBox(page, '#confirm');
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    await page.close();
  });

  test('no mirror at all at start: the built-in documents, no error box', limit, async () => {
    const port = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => {
        const {port} = probe.address();
        probe.close(() => resolve(port));
      });
    });
    const {setup, page} = await start('home-absent', {base: `http://127.0.0.1:${port}`, port, caPath: ''});
    await openCustom(page);
    // Twice the built-in setup program's size; with the built-in game package ticked, the
    // next answer comes after any box the first check could have raised.
    await page.locator('#requiredSpace').filter({hasText: /^485\.4MB$/}).waitFor();
    await page.locator('label:has(#downLoadGame)').click();
    await page.locator('#requiredSpace').filter({hasText: /^2\.0GB$/}).waitFor();
    assert.equal(await page.locator('iframe.vellarena-dialog').count(), 0);
    await page.locator('#close').click();
    await answerBox(page, '#confirm');
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    await page.close();
  });

  test('a file that fails its check: the file-check box, and leaving cleans up', limit, async () => {
    const mirror = await startMirror('badmd5', {demoArgs: ['--corrupt-md5']});
    const {home, setup, page} = await start('home-md5', mirror);
    await page.locator('label:has(#policy)').click();
    await page.locator('#chooseNext:enabled').click();
    const box = await messageBox(page);
    assert.deepEqual(box, {
      title: '错误', message: '文件下载失败，请手动下载后安装',
      links: [`${mirror.base}/4/pf/files/${setupFile}`], buttons: ['退出', '确定'],
    });
    await shot(page, 'flows-6-check-failed');
    await dialog(page).locator('#cancel').click();
    const [code] = await setup.exited;
    assert.equal(code, 0, setup.stderr());
    assert.deepEqual(filesIn(path.join(home, 'Games')), []);
    assert.ok(!fs.existsSync(path.join(home, 'Games/vellarena/Platform.exe')));
    await page.close();
    await mirror.stop();
  });
});
