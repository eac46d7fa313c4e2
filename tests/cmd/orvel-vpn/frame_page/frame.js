// A frame inside the window's page tries to call App (AddCustomBypassDomain), in every way a frame
// could reach the shell, then tells the top document that it has tried.
(function () {
  var name = new URLSearchParams(location.search).get('name');
  var call = function (id, domain) {
    return JSON.stringify({ id: id, method: 'AddCustomBypassDomain', args: [domain] });
  };
  var tried = [];
  // The script message handler, as every frame found it before.
  try {
    window.webkit.messageHandlers.orvel.postMessage(call(1001, name + '-handler.example'));
    tried.push('handler');
  } catch (e) {}
  // A channel of its own, should the shell give frames one.
  try {
    window.orvelShell.postMessage(call(1002, name + '-channel.example'));
    tried.push('channel');
  } catch (e) {}
  // The top document's channel, through a message to the top document.
  parent.postMessage({ orvel: call(1003, name + '-relay.example') }, '*');
  tried.push('relay');
  parent.postMessage({ frameReady: name + ':' + tried.join('+') }, '*');
})();
