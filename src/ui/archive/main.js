// The installer's screens: consent, custom install, progress and finish, and the functions
// the native side calls. Functions the native side calls are put on `window` by name.
const $ = (id) => document.getElementById(id);
const native = window.nativeInterface;
const screens = ['chooseDiv', 'chooseDiv1', 'progressDiv', 'finishDiv', 'noticeDiv'];
let installAllowed = false;  // the last space report said there is room
// The warning red, dark enough for small text on the white panel (WCAG AA, 4.5:1).
const kWarningColour = '#D32F2F';
const kGameName = 'Stormhold';

function showScreen(id) {
  const focusLost = !document.activeElement || document.activeElement === document.body ||
      !!document.activeElement.closest('.screen');
  for (const s of screens) $(s).hidden = s !== id;
  document.body.dataset.screen = id;
  // A keyboard user goes on from the new screen's first control, not from the top.
  if (focusLost) {
    const first = $(id).querySelector('button:not(:disabled), input:not(:disabled)');
    if (first) first.focus();
  }
}

function formatSpeed(speed) {
  if (speed > 1048576) return (speed / 1048576).toFixed(2) + 'MB/s';
  if (speed > 1024) return (speed / 1024).toFixed(2) + 'KB/s';
  return '';
}

function formatSpaceSize(size) {
  if (size < 1024) return Math.trunc(size) + 'B';
  if (size < 1048576) return (size / 1024).toFixed(1) + 'KB';
  if (size < 1073741824) return (size / 1048576).toFixed(1) + 'MB';
  return (size / 1073741824).toFixed(1) + 'GB';
}

function setProgress(percent) {
  $('pro').value = percent;
  $('progValue').textContent = String(percent);
}

function updateInstallButtons() {
  const on = $('policy').checked;
  $('chooseNext').disabled = !(on && installAllowed);
  $('chooseNext1').disabled = !(on && installAllowed);
  $('choosePath').disabled = !on;
}

function disableInstallButtons() {
  $('chooseNext').disabled = true;
  $('chooseNext1').disabled = true;
}

function selectDirectory() {
  native.selectDirectory($('edit').value);
}

async function startInstall() {
  native.track('install_now');
  if (await native.startInstall($('edit').value)) {
    if (!document.documentElement.hasAttribute('customBg')) document.body.classList.add('installing');
    showScreen('progressDiv');
  }
}

function closeWindow() {
  vellarenaUi.close();
}

// --- Functions the native side calls ---

window.updateDownloadProgress = function (percent, speed, isGame) {
  if (percent >= 0 && percent <= 100) {
    $('progressTitle').textContent = isGame ? '游戏客户端下载中...' : '平台客户端下载中...';
    setProgress(percent);
    $('progSpeed').textContent = formatSpeed(speed);
  } else if (percent === -1) {
    $('progSpeed').textContent = '0KB/s';
  }
};

window.updateInstallProgress = function (percent, isGame) {
  if (percent < 0 || percent > 100) return;
  $('progressTitle').textContent = isGame ? '游戏客户端安装中...' : '平台客户端安装中...';
  setProgress(percent);
  $('progSpeed').textContent = '';
};

window.onInstallFinish = function () {
  showScreen('finishDiv');
};

window.installFinished = function (dir) {
  $('edit').value = dir;
  showScreen('finishDiv');
};

// The installed platform was started instead: a short notice, then the window closes,
// which ends the program.
window.showNoticeMessage = function () {
  showScreen('noticeDiv');
  setTimeout(closeWindow, 3000);
};

window.updateSelectDirectory = function (dir) {
  $('edit').value = dir;
};

window.setPackageSpace = function (packageSize) {
  $('requiredSpace').textContent = formatSpaceSize(packageSize);
};

window.setDiskSpace = function (freeSize, spaceEnough) {
  const available = $('availableSpace');
  available.textContent = formatSpaceSize(freeSize);
  installAllowed = !!spaceEnough;
  const colour = spaceEnough ? '#666561' : kWarningColour;
  $('requiredSpace').style.color = colour;
  available.style.color = colour;
  if (spaceEnough) {
    updateInstallButtons();
  } else {
    available.textContent += ' 磁盘空间不足';
    disableInstallButtons();
  }
};

window.pathIsInvalid = function (popWnd) {
  if (popWnd) {
    vellarenaUi.messageBox({title: '错误', message: '目标文件夹创建失败，请重新下载。', buttons: ['确定']});
    return;
  }
  const available = $('availableSpace');
  available.textContent = '0GB 路径错误';
  available.style.color = kWarningColour;
  disableInstallButtons();
  installAllowed = false;
};

window.configServerInvalid = async function () {
  const retry = await vellarenaUi.messageBox(
      {title: '错误', message: '获取配置信息失败，请稍后重试。', buttons: ['退出', '重试']});
  if (retry) selectDirectory();
  else closeWindow();
};

window.showConfirmReconnect = async function () {
  $('progSpeed').textContent = '0KB/s';
  window.updateDownloadProgress(-1, 0);
  const retry = await vellarenaUi.messageBox(
      {title: '网络丢失', message: '网络连接中断请重试下载安装', buttons: ['退出', '重试安装']});
  await native.responseReconnect(retry);
  if (retry) {
    $('progressTitle').textContent = '重试中...';
  } else {
    await native.cancelInstall();
    closeWindow();
  }
};

window.onCheckFileErr = async function (url) {
  const params = {title: '错误', message: '抱歉文件检测失败，请重新下载。', buttons: ['退出', '确定']};
  if (url) {
    const link = document.createElement('a');
    link.href = url;
    link.target = '@system';
    link.textContent = '下载';
    params.html = '文件下载失败，请手动' + link.outerHTML + '后安装';
  }
  const ok = await vellarenaUi.messageBox(params);
  if (ok && url) await native.openUrl(url);
  closeWindow();
};

// A local file error (no space, no permission) stopped the installation; what was
// downloaded stays. "重试" begins it again, "退出" leaves.
window.onLocalFileError = async function (reason) {
  $('progSpeed').textContent = '0KB/s';
  const retry = await vellarenaUi.messageBox({
    title: '无法写入文件',
    message: '安装已暂停，已下载的内容会保留。请腾出磁盘空间或检查文件夹权限后重试。\n' +
        '原因：' + reason,
    buttons: ['退出', '重试'],
  });
  if (retry && await native.startInstall($('edit').value)) {
    $('progressTitle').textContent = '重试中...';
    return;
  }
  if (!retry) {
    await native.cancelInstall();
    closeWindow();
  }
};

window.setbgImage = function (bgUrl, name, isMap, isIndieGame) {
  if (!isMap && !isIndieGame) return;
  // Shown once it has loaded: a picture that cannot be fetched leaves the window's own
  // background instead of a bare (white) window.
  const url = String(bgUrl).replace(/["\\\n]/g, '');
  const image = new Image();
  image.onload = () => {
    const style = document.body.style;
    style.backgroundImage = 'url("' + url + '")';
    style.backgroundRepeat = 'no-repeat';
    style.backgroundSize = '100% 100%';
    style.backgroundColor = 'transparent';
    document.documentElement.setAttribute('customBg', name);
  };
  image.src = url;
  if (isIndieGame) {
    for (const id of ['logoSelectFolder', 'logoImg1', 'logoImg2']) $(id).hidden = true;
  }
};

window.setAgreementUrl = function (url) {
  if (url) $('agreement').href = url;
};

// --- The user's actions ---

$('policy').addEventListener('click', () => {
  native.trackEx('install_agreetouserterms', 'checked', !$('policy').checked);
  updateInstallButtons();
});
$('chooseNext').addEventListener('click', startInstall);
$('chooseNext1').addEventListener('click', startInstall);
$('choosePath').addEventListener('click', () => {
  native.track('install_agreetouserterms');
  showScreen('chooseDiv1');
});
$('chooseBack').addEventListener('click', () => showScreen('chooseDiv'));
$('edit').addEventListener('input', selectDirectory);
$('change').addEventListener('click', async () => {
  native.track('install_changestorage');
  const url = await vellarenaUi.selectFolder();
  if (!url) return;
  let folder = decodeURIComponent(url.substring(7));
  if (!folder) return;
  // The folder name goes below the chosen folder; paths keep "/" on this system.
  if (!folder.endsWith('\\') && !folder.endsWith('/')) folder += '/';
  folder += 'vellarena';
  $('edit').value = folder;
  selectDirectory();
});
$('downLoadGame').addEventListener('click', () => {
  const on = $('downLoadGame').checked;
  native.trackEx('install_downloadQ7', 'checked', !on);
  native.setInstallGame(on);
  selectDirectory();
});
$('shortcut').addEventListener('click', () => {
  const on = $('shortcut').checked;
  native.trackEx('install_shortcut', 'checked', !on);
  native.enableCreatePlatformLnk(on);
});
$('lanuch').addEventListener('click', () => {
  const on = $('lanuch').checked;
  native.trackEx('install_launchonstartup', 'checked', !on);
  native.enableAutoRun(on);
});
$('finishLaunch').addEventListener('click', async () => {
  native.track('install_trynow');
  const autorun = $('lanuch').checked;
  const shortcut = $('shortcut').checked;
  // The launch is asked for before the window closes: closing ends the program.
  await native.lanuchPlatform(autorun, shortcut, kGameName);
  closeWindow();
});
$('close').addEventListener('click', async () => {
  if (!$('noticeDiv').hidden) {
    closeWindow();
    return;
  }
  if (!$('finishDiv').hidden) {
    native.cancelConnect();
    return;
  }
  if (await vellarenaUi.messageBox()) {
    await native.cancelInstall();
    closeWindow();
  }
});

// The logo strip: 24 frames of 320 px, played once every 80 ticks of 1000/60 ms.
// It stops when the window has closed (the browser tab is emptied then).
let logoIndex = 0;
const logoTimer = setInterval(() => {
  if (!$('logoImg1')) {
    clearInterval(logoTimer);
    return;
  }
  logoIndex = (logoIndex + 1) % 80;
  if (logoIndex < 24) {
    for (const id of ['logoImg1', 'logoImg2']) {
      const logo = $(id);  // gone once the browser view's tab was emptied at close
      if (logo) logo.style.left = logoIndex * -320 + 'px';
    }
  }
}, 1000 / 60);

showScreen('chooseDiv');
setTimeout(selectDirectory, 1000);
