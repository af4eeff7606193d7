// The message box's side of vellarenaUi.messageBox: parameters {title, message, html,
// buttons} from the frame element that the page made for this box; confirm answers true,
// cancel, close and Escape false. The focus starts on a button and Tab stays in the box.
(function () {
  'use strict';
  const host = window.frameElement && window.frameElement.vellarenaBox;
  const params = host && host.params;
  const $ = (id) => document.getElementById(id);
  if (params) {
    if (params.title !== undefined) $('title').textContent = params.title;
    if (params.html) $('message').innerHTML = params.html;
    else if (params.message !== undefined) $('message').textContent = params.message;
    const buttons = params.buttons || [];
    if (buttons.length >= 2) {
      $('cancel').textContent = buttons[0];
      $('confirm').textContent = buttons[1];
    } else if (buttons.length === 1) {
      $('confirm').textContent = buttons[0];
      $('cancel').hidden = true;
    } else {
      $('confirm').hidden = true;
      $('cancel').hidden = true;
    }
  }
  const answer = (result) => host && host.done(result);
  // Links in the message open in the system browser, through the page's shim.
  $('message').addEventListener('click', (e) => {
    const link = e.target.closest ? e.target.closest('a[href]') : null;
    if (!link) return;
    e.preventDefault();
    if (window.parent.vellarenaUi) window.parent.vellarenaUi.openExternal(link.href);
  });
  $('confirm').onclick = () => answer(true);
  $('cancel').onclick = () => answer(false);
  $('closeBox').onclick = () => answer(false);

  const focusable = () => [...document.querySelectorAll('button, a[href]')]
      .filter((e) => !e.hidden && e.getClientRects().length);
  // The button that answers without confirming when there is one, else the only one.
  window.vellarenaFocusBox = () => {
    const first = ['cancel', 'confirm', 'closeBox'].map($).find((b) => !b.hidden);
    first.focus();
  };
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      answer(false);
    } else if (e.key === 'Tab') {
      const items = focusable();
      const at = items.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1)
                              : (at < 0 || at === items.length - 1 ? 0 : at + 1);
      e.preventDefault();
      items[next].focus();
    }
  });
  // A long message (a path in a system error) makes the box taller rather than scroll.
  const content = document.querySelector('.content');
  const missing = content.scrollHeight - content.clientHeight;
  if (missing > 0 && window.frameElement) {
    window.frameElement.style.height = Math.min(innerHeight + missing, 480) + 'px';
  }
  window.vellarenaFocusBox();
  document.body.dataset.ready = '1';
})();
