// The reconnect notice's close button: ends the installer through the parent page.
(function () {
  'use strict';
  document.getElementById('closeBox').onclick = () => {
    const parent = window.parent;
    if (parent && parent.nativeInterface) parent.nativeInterface.cancelConnect();
    if (parent && parent.vellarenaUi) parent.vellarenaUi.close();
  };
})();
