// The test page's script: functions the native side calls, and a self-test that both views
// run (the host starts it with a script call and gets the outcome through report()).
'use strict';

window.showFromNative = function (text, number, flag, fraction) {
  document.getElementById('fromNative').textContent = text;
  if (window.__onShown) window.__onShown([text, number, flag, fraction]);
};

// Waits for `probe` to give something; polls once per frame.
function until(probe) {
  return new Promise((resolve) => {
    const step = () => {
      const value = probe();
      if (value) resolve(value);
      else requestAnimationFrame(step);
    };
    step();
  });
}

// Opens a message box and presses `button` in it; resolves with the box's answer.
async function answerBox(params, button) {
  const answer = vellarenaUi.messageBox(params);
  const box = await until(() => {
    const frame = document.querySelector('iframe.vellarena-dialog');
    const doc = frame && frame.contentDocument;
    return doc && doc.body && doc.body.dataset.ready === '1' ? doc : null;
  });
  const texts = ['title', 'message', 'cancel', 'confirm'].map((id) => {
    const e = box.getElementById(id);
    return e.hidden ? null : e.textContent;
  });
  box.getElementById(button).click();
  return [await answer, texts];
}

function loads(src) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image.naturalWidth);
    image.onerror = () => resolve('error');
    image.src = src;
  });
}

window.selfTest = async function (networkProbe, closeAfter) {
  const checks = [];
  const expect = (name, got, want) =>
    checks.push({name, ok: JSON.stringify(got) === JSON.stringify(want), got, want});
  const rejection = (promise) => promise.then(() => 'resolved', (e) => e.message);
  try {
    const text = '中文 "quotes" \\ </script> \u2028 ✓';
    expect('add integers', await nativeInterface.add(2, 3), 5);
    expect('add fractions', await nativeInterface.add(1.5, 2.25), 3.75);
    expect('echo text', await nativeInterface.echo(text), text);
    expect('echo bool', await nativeInterface.echo(false), false);
    expect('echo large integer', await nativeInterface.echo(2 ** 40), 2 ** 40);
    expect('no result', await nativeInterface.nothing(), undefined);
    expect('failure rejects', await rejection(nativeInterface.fail('失败了')), '失败了');
    expect('unknown member', await rejection(nativeInterface.noSuchMember()),
        'no member noSuchMember');
    const shown = new Promise((resolve) => { window.__onShown = resolve; });
    await nativeInterface.pushToPage('来自本机 ✓');
    expect('script call from a worker', await shown, ['来自本机 ✓', 42, true, 1.5]);
    expect('page shows it', document.getElementById('fromNative').textContent, '来自本机 ✓');
    expect('confirm', await answerBox({title: '确认', message: '继续吗？', buttons: ['否', '是']},
        'confirm'), [true, ['确认', '继续吗？', '否', '是']]);
    expect('cancel', await answerBox(null, 'cancel'),
        [false, ['退出安装程序', '您确定要退出“Nimbra”安装程序吗？', '取消', '确认']]);
    expect('one button', await answerBox({title: '错误', message: 'x', buttons: ['确定']},
        'closeBox'), [false, ['错误', 'x', null, '确定']]);
    expect('stored image', await loads('image/icon.png'), 64);
    expect('missing item', await loads('image/missing.png'), 'error');
    expect('folder picker', await vellarenaUi.selectFolder(), 'file:///tmp/%E6%B8%B8%E6%88%8F');
    if (networkProbe) {
      expect('no network', await rejection(fetch(networkProbe)).then((r) => r !== 'resolved'),
          true);
      expect('no network image', await loads(networkProbe + '.png'), 'error');
    }
  } catch (e) {
    checks.push({name: 'exception', ok: false, got: String(e && e.stack || e)});
  }
  // Report after the next two frames so the window has painted what it shows now.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await nativeInterface.report(JSON.stringify(checks));
  // Then the window's own close button ends the program.
  if (closeAfter) document.getElementById('close').click();
};

window.addEventListener('load', () => {
  requestAnimationFrame(() => requestAnimationFrame(() => nativeInterface.painted()));
  document.getElementById('ask').onclick = async () => {
    const yes = await vellarenaUi.messageBox({title: '问题', message: '要继续吗？', buttons: ['取消', '继续']});
    document.getElementById('result').textContent = String(yes);
    nativeInterface.answered(yes);
  };
  document.getElementById('pick').onclick = async () => {
    document.getElementById('folder').textContent = await vellarenaUi.selectFolder();
  };
});
