// The installer's window in the browser view, driven by real headless Chromium against
// the built vellarena-setup and the local mirror, in a temporary HOME. Screenshots of
// every screen go to UI_SHOT_DIR (a temporary folder when unset).
// Run: VELLARENA_SETUP=build/dev/vellarena-setup
//      VELLARENA_MIRROR_BIN=build/dev/tools/mirror/vellarena-mirror
//      node --test e2e/ui/installer_window.test.mjs
import {test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {work, setupProgram, startMirror, newHome, startInstaller, openPage, shot, dialog,
  analyticsRecords, fakeXdgOpen, waitForText, waitForFile} from './installer_support.mjs';

test('quick install: consent, install now, progress, finish', async () => {
  const mirror = await startMirror('cat');
  const home = newHome('home-quick');
  const xdgOpen = fakeXdgOpen();
  const agreement = 'https://agreement.example/terms?lang=zh-CN&v=2';
  const setup = await startInstaller(home, mirror, [],
      {PATH: xdgOpen.PATH, VELLARENA_AGREEMENT_URL: agreement, VELLARENA_DEBUG: '1',
        VELLARENA_UI_FOLDER_ANSWER: path.join(home, 'Games')});
  const page = await openPage(setup.url);

  // The consent screen; the space check fills the custom screen's labels in the background.
  await page.locator('#chooseDiv').waitFor();
  await assert.rejects(page.locator('#chooseNext:enabled').waitFor({timeout: 500}));
  await page.locator('#availableSpace').filter({hasNotText: '计算中'}).waitFor({state: 'attached'});
  assert.equal(await page.locator('#edit').inputValue(), path.join(home, 'Games/vellarena'));
  await shot(page, '1-choose');

  // A map background that cannot be fetched leaves the window's own (not a white window).
  const ownBackground = await page.evaluate(() => getComputedStyle(document.body).backgroundImage);
  await page.evaluate(async () => {
    const missing = 'http://127.0.0.1:9/none.png';
    window.setbgImage(missing, 'Lost Map', true, false);
    const probe = new Image();
    probe.src = missing;
    await probe.decode().catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 100));
  });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundImage),
      ownBackground);
  assert.equal(await page.locator('html[customBg]').count(), 0);

  // The user agreement opens in the system browser, at the deployment's address.
  await page.locator('#agreement').click();
  assert.equal(await waitForFile(xdgOpen.record), `${agreement}\n`);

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
  // "更改地址", the folder picker answering ~/Games: the default folder again.
  await page.locator('#change').click();
  // Each option box ticked twice: back where it was, two events each.
  for (const id of ['downLoadGame', 'shortcut', 'lanuch']) {
    for (let i = 0; i < 2; ++i) await page.locator(`label:has(#${id})`).click();
  }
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
  // No map, no desktop entry (the platform's own shortcuts are its setup program's).
  assert.deepEqual(fs.readdirSync(path.join(home, 'Desktop')), []);
  const screenSize = await page.evaluate(() => `${screen.width}x${screen.height}`);
  // The window's focus reaches the analytics' focus tracking: the page had it from the
  // start (Playwright keeps every page focused, so the loss is the window's blur event).
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await waitForText(setup.stderr, /window focus: gained\n[^]*window focus: lost\n/);

  // The finish screen's close button ends the program.
  await page.locator('#close').click();
  const [code] = await setup.exited;
  assert.equal(code, 0, setup.stderr());
  await page.close();

  // What the page recorded reached the receiver, with the "checked" values the boxes
  // gave (the negation of each box's new state), and the size of the page's screen.
  const {records, events} = analyticsRecords(mirror.analytics);
  assert.deepEqual(events, [
    'da_launch',
    'install_agreetouserterms checked=0',
    'install_agreetouserterms',
    'install_changestorage',
    'install_downloadQ7 checked=0', 'install_downloadQ7 checked=1',
    'install_shortcut checked=1', 'install_shortcut checked=0',
    'install_launchonstartup checked=1', 'install_launchonstartup checked=0',
    'install_now', 'install_platform', 'install_platform_success', 'da_exit',
  ]);
  assert.equal(records.find((r) => r.dataType === 'h').deviceResolution, screenSize);
  mirror.child.kill();
  await mirror.exited;
});

test('map installer: the map background, its shortcut and the launch on the map', async () => {
  const mirror = await startMirror('map');
  const home = newHome('home-map');
  // Started from another folder with a relative --setup path: the program's folder becomes
  // the current directory, and the file name still names the map.
  const elsewhere = path.join(work, 'elsewhere');
  fs.mkdirSync(elsewhere, {recursive: true});
  const setup = await startInstaller(home, mirror,
      ['--setup', 'downloads/vellarena_setup@1001.exe'], {}, elsewhere);
  assert.equal(fs.readlinkSync(`/proc/${setup.child.pid}/cwd`),
      fs.realpathSync(path.dirname(setupProgram)));
  const page = await openPage(setup.url);

  // The map lookup's background (the demo map is an editor map) replaces the window's own;
  // the installer fetched it (the page itself reaches no network) and hands it over whole.
  await page.locator('html[customBg="Demo Map"]').waitFor({state: 'attached'});
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundImage);
  const published = fs.readFileSync(path.join(work, 'map/images/background.png'));
  assert.equal(background, `url("data:image/png;base64,${published.toString('base64')}")`);
  await page.locator('#availableSpace').filter({hasNotText: '计算中'}).waitFor({state: 'attached'});
  await shot(page, 'map-1-choose');

  // The install screens keep the map's background.
  await page.locator('label:has(#policy)').click();
  await page.locator('#chooseNext:enabled').click();
  await page.locator('#progressDiv').waitFor();
  assert.equal(await page.evaluate(() => document.body.classList.contains('installing')), false);
  await shot(page, 'map-2-progress');
  await page.locator('#finishDiv').waitFor();
  await shot(page, 'map-3-finish');

  // The map's shortcut on the desktop and in the menu starts the platform on the map.
  const dir = path.join(home, 'Games/vellarena');
  const request = 'vellarena://viewmap?' +
      Buffer.from('gametype=q7&download=1&mapid=1001').toString('base64');
  for (const folder of ['Desktop', '.local/share/applications']) {
    const entry = fs.readFileSync(path.join(home, folder, 'Demo Map.desktop'), 'utf8');
    const exec = /^Exec=(.*)$/m.exec(entry)?.[1] ?? '';
    assert.ok(exec.includes(path.join(dir, 'Platform.exe')) && exec.includes(request), entry);
    const icon = /^Icon=(.*)$/m.exec(entry)?.[1] ?? '';
    assert.ok(icon && fs.existsSync(icon), `icon ${icon}`);
  }

  // "立即体验" starts the installed platform with the map's launch request, then closes.
  await page.locator('#finishLaunch').click();
  const [code] = await setup.exited;
  assert.equal(code, 0, setup.stderr());
  assert.equal(await waitForFile(path.join(dir, 'Platform.exe.launched')),
      `${path.join(dir, 'Platform.exe')}\n${request}\n`);
  const {events} = analyticsRecords(mirror.analytics);
  assert.deepEqual(events.slice(-2), ['install_trynow', 'da_exit']);
  await page.close();
  mirror.child.kill();
  await mirror.exited;
});
