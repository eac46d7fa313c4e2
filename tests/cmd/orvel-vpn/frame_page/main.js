// The top document of the test page: it counts the answers that reach it and the frames that
// have tried to call App, and once both frames have tried, it makes one call of its own.
(function () {
  var answered = [];
  var frames = [];
  var out = function () {
    document.getElementById('out').textContent =
        'answered [' + answered.sort().join(',') + '] frames [' + frames.sort().join(' ') + ']';
  };
  window.orvel = {
    __resolve: function (id) {
      answered.push(id);
      out();
    },
    __emit: function () {},
  };
  window.addEventListener('message', function (event) {
    if (!event.data || typeof event.data.frameReady !== 'string') return;
    frames.push(event.data.frameReady);
    out();
    if (frames.length === 2) {
      // (A shell without window.orvelShell took calls on its script message handler.)
      var channel = window.orvelShell || window.webkit.messageHandlers.orvel;
      channel.postMessage(
          JSON.stringify({ id: 1, method: 'AddCustomBypassDomain', args: ['main.example'] }));
    }
  });
  out();
})();
