// The message box's side of vellarenaUi.messageBox: parameters {title, message, html,
// buttons} from the page that opened it; confirm answers true, cancel and close false.
(function () {
  'use strict';
  const host = window.parent && window.parent.__vellarenaDialog;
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
  document.body.dataset.ready = '1';
})();
