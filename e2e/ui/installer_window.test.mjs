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
import {startMirror, newHome, startInstaller, openPage, shot, dialog} from './installer_support.mjs';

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
