// The page side of the UI engine layer. Gives the page the same objects on both views:
//   nativeInterface.<member>(...args)  -> Promise of the native member's result
//   vellarenaUi.close() / minimize() / center() / messageBox(params) / selectFolder()
// and runs the script functions the native side calls by name (they must be on window).
// Elements with data-caption move the window when dragged; data-window="close" and
// data-window="minimize" buttons work by themselves; links with target="@system" open in
// the system browser. Load it as a classic script in <head>, before the page's scripts.
(function () {
  'use strict';
  const webkit = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vellarena;
  // Browser view: the per-run token is the first path segment; every request carries it.
  const base = webkit ? '' : location.pathname.split('/').slice(0, 2).join('/') + '/';
  let chain = Promise.resolve();

  function post(message) {
    if (webkit) {
      return webkit.postMessage(JSON.stringify(message)).then((reply) => JSON.parse(reply).result);
    }
    // Calls are chained: parallel fetches could reach the native side out of order.
    const call = chain.then(() => fetch(base + 'call', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(message),
    })).then((response) => response.json()).then((answer) => {
      if ('error' in answer) throw new Error(answer.error);
      return answer.result;
    });
    chain = call.catch(() => {});
    return call;
  }

  window.nativeInterface = new Proxy({}, {
    get(target, member) {
      if (typeof member !== 'string' || member === 'then') return undefined;
      return (...args) => post({kind: 'native', member, args});
    },
  });

  function windowOp(op, args) {
    return post({kind: 'window', op, args: args || {}});
  }

  // In the browser the tab outlives the program: leave it empty.
  function closeWindow() {
    return windowOp('close').then(() => {
      if (!webkit) {
        document.body.replaceChildren();
        window.close();
      }
    });
  }

  // Script calls from the native side: {fn, args}.
  window.__vellarenaDispatch = function (message) {
    const fn = window[message.fn];
    if (typeof fn !== 'function') return;
    try {
      const result = fn.apply(window, message.args || []);
      if (result && typeof result.catch === 'function') result.catch((e) => console.error(e));
    } catch (e) {
      console.error(message.fn + ': ' + e);
    }
  };

  function overlay() {
    const div = document.createElement('div');
    div.className = 'vellarena-overlay';
    div.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:flex;' +
        'align-items:center;justify-content:center;background:rgba(0,0,0,0.45)';
    document.body.appendChild(div);
    return div;
  }

  // A modal message box: "dialog.htm" in an overlay; true for confirm, false otherwise.
  // Each box carries its own parameters and answer on its frame element (dialog.js reads
  // them through window.frameElement), so boxes asked for at once are each shown and
  // answered. While a box is open the rest of the page is inert; the focus goes back to
  // where it was when the box closes.
  function messageBox(params) {
    return new Promise((resolve) => {
      const returnFocus = document.activeElement;
      const div = overlay();
      const madeInert = [];
      for (const element of document.body.children) {
        if (element !== div && !element.inert) {
          element.inert = true;
          madeInert.push(element);
        }
      }
      const frame = document.createElement('iframe');
      frame.className = 'vellarena-dialog';
      frame.title = (params && params.title) || '退出安装程序';
      frame.style.cssText = 'border:0;width:420px;height:240px;background:transparent;' +
          'border-radius:8px;box-shadow:0 12px 40px rgba(0,0,0,0.45)';
      frame.vellarenaBox = {
        params: params || null,
        done(result) {
          if (!div.isConnected) return;
          window.focus();  // before the frame that holds the focus goes away
          div.remove();
          for (const element of madeInert) element.inert = false;
          // Back to the box below, else to what had the focus before.
          const below = document.querySelectorAll('iframe.vellarena-dialog');
          const next = below.length ? below[below.length - 1] : null;
          if (next && next.contentWindow && next.contentWindow.vellarenaFocusBox) {
            next.contentWindow.vellarenaFocusBox();
          } else if (returnFocus && returnFocus.isConnected && returnFocus.focus) {
            returnFocus.focus();
          }
          resolve(result === true);
        },
      };
      frame.src = 'dialog.htm';
      div.appendChild(frame);
    });
  }

  // A small folder browser for the browser view without a display.
  function browseFolder() {
    return new Promise((resolve) => {
      const div = overlay();
      const box = document.createElement('div');
      box.className = 'vellarena-folders';
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      box.setAttribute('aria-label', '选择文件夹');
      box.style.cssText = 'background:#fff;color:#333;font-size:14px;padding:16px;width:440px;' +
          'height:300px;box-sizing:border-box;display:flex;flex-direction:column;gap:10px;' +
          'border-radius:8px;box-shadow:0 12px 40px rgba(0,0,0,0.45)';
      div.appendChild(box);
      const finish = (value) => { div.remove(); resolve(value); };
      async function show(path) {
        const listing = JSON.parse(await windowOp('listFolder', {path}));
        box.replaceChildren();
        const title = document.createElement('div');
        title.className = 'vellarena-folder-path';
        title.textContent = listing.path;
        title.style.cssText = 'font-weight:bold;word-break:break-all';
        const list = document.createElement('div');
        list.style.cssText = 'overflow:auto;flex:1;border:1px solid #dde1ea;border-radius:4px;padding:4px 0';
        const entry = (label, target) => {
          const b = document.createElement('button');
          b.className = 'vellarena-folder';
          b.textContent = label;
          b.style.cssText = 'display:block;width:100%;text-align:left;border:0;background:none;' +
              'font:inherit;color:inherit;padding:3px 10px;cursor:pointer';
          b.onclick = () => show(target);
          list.appendChild(b);
        };
        if (listing.parent && listing.parent !== listing.path) entry('..', listing.parent);
        for (const name of listing.folders || []) {
          entry(name, listing.path.replace(/\/$/, '') + '/' + name);
        }
        const button = (className, label, colours) => {
          const b = document.createElement('button');
          b.className = className;
          b.textContent = label;
          b.style.cssText = 'min-width:88px;height:32px;border-radius:4px;font:inherit;' + colours;
          return b;
        };
        const choose = button('vellarena-folder-choose', '确定',
            'border:1px solid #2a6df4;background:#2a6df4;color:#fff');
        choose.onclick = () => finish('file://' + encodeURI(listing.path));
        const cancel = button('vellarena-folder-cancel', '取消',
            'border:1px solid #c8ccd4;background:#fff;color:#333');
        cancel.onclick = () => finish('');
        const buttons = document.createElement('div');
        buttons.style.cssText = 'display:flex;justify-content:flex-end;gap:10px';
        buttons.append(cancel, choose);
        box.append(title, list, buttons);
      }
      show('').catch(() => finish(''));
    });
  }

  window.vellarenaUi = {
    close: closeWindow,
    minimize: () => windowOp('minimize'),
    center: () => windowOp('center'),
    messageBox,
    // A percent-encoded file:// URL of the chosen folder, or '' when cancelled.
    async selectFolder() {
      const answer = await windowOp('selectFolder');
      return answer === '@in-page' ? browseFolder() : answer;
    },
    openExternal: (url) => windowOp('openExternal', {url}),
  };

  function windowSettings() {
    const settings = {title: document.title};
    const meta = document.querySelector('meta[name="window"]');
    for (const pair of (meta ? meta.content : '').split(',')) {
      const [key, value] = pair.split('=').map((s) => s.trim());
      if (key) settings[key] = value;
    }
    return settings;
  }

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !e.target.closest) return;
    if (e.target.closest('[data-caption]') && !e.target.closest('button,a,input,[data-window]')) {
      windowOp('startMove', {x: e.screenX, y: e.screenY});
    }
  });
  document.addEventListener('click', (e) => {
    const target = e.target.closest ? e.target.closest('[data-window],a[target="@system"]') : null;
    if (!target) return;
    e.preventDefault();
    if (target.dataset.window === 'close') closeWindow();
    else if (target.dataset.window === 'minimize') windowOp('minimize');
    else if (target.href) windowOp('openExternal', {url: target.href});
  });
  // Focus of the window as a whole: moving into the message box's frame is no blur, and
  // only changes are reported.
  let focused = null;
  const reportFocus = (state) => {
    if (state === focused) return;
    focused = state;
    windowOp('focus', {focused: state});
  };
  window.addEventListener('focus', () => reportFocus(true));
  window.addEventListener('blur', () => setTimeout(() => {
    if (!(document.activeElement && document.activeElement.tagName === 'IFRAME')) {
      reportFocus(false);
    }
  }));

  window.addEventListener('load', () => {
    if (!webkit) {
      const events = new EventSource(base + 'events');
      events.onmessage = (e) => window.__vellarenaDispatch(JSON.parse(e.data));
    }
    windowOp('ready', windowSettings());
    windowOp('screen', {width: screen.width, height: screen.height});
    // A window that opens with the focus gets no focus event: report how it starts.
    reportFocus(document.hasFocus());
  });
})();
