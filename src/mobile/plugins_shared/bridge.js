/* Velkor plugin bridge, protocol version 1: the plugin side. Talks only to the parent window. */
(function () {
  'use strict';
  var VERSION = 1;
  var state = { ready: false, pluginId: null, permissions: [], theme: null, locale: null, hostVersion: null };
  var pending = new Map();
  var listeners = new Map();
  var counter = 0;
  var host = window.parent;

  function post(envelope) {
    envelope.velkor = VERSION;
    // A sandboxed page has an opaque origin and cannot name its host's; the reply check below is by window.
    host.postMessage(envelope, '*');
  }

  function deliver(name, payload) {
    var callbacks = listeners.get(name);
    if (!callbacks) return;
    callbacks.slice().forEach(function (cb) {
      try { cb(payload); } catch (e) { /* one failing listener does not stop the others */ }
    });
  }

  window.addEventListener('message', function (ev) {
    if (ev.source !== host || host === window) return;
    var msg = ev.data;
    if (!msg || typeof msg !== 'object' || msg.velkor !== VERSION) return;
    if (msg.type === 'result') {
      var call = pending.get(msg.id);
      if (!call) return;
      pending.delete(msg.id);
      if (msg.ok) call.resolve(msg.payload);
      else call.reject(msg.error !== undefined ? msg.error : new Error('Velkor bridge error'));
    } else if (msg.type === 'init') {
      var p = msg.payload || {};
      state.pluginId = p.pluginId !== undefined ? p.pluginId : null;
      state.permissions = Array.isArray(p.permissions) ? p.permissions.slice() : [];
      state.theme = p.theme !== undefined ? p.theme : null;
      state.locale = p.locale !== undefined ? p.locale : null;
      state.hostVersion = p.hostVersion !== undefined ? p.hostVersion : null;
      state.ready = true;
      deliver('init', p);
    } else if (msg.type === 'event' && typeof msg.event === 'string') {
      deliver(msg.event, msg.payload);
    }
  });

  var bridge = {
    version: VERSION,
    call: function (method, params) {
      counter += 1;
      var id = 'req-' + counter;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        post({ type: 'call', id: id, method: method, params: params === undefined ? null : params });
      });
    },
    on: function (name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return function () {
        var list = listeners.get(name) || [];
        var at = list.indexOf(cb);
        if (at >= 0) list.splice(at, 1);
      };
    },
    ready: function (payload) { post({ type: 'ready', payload: payload === undefined ? {} : payload }); },
    getState: function () {
      return { ready: state.ready, pluginId: state.pluginId, permissions: state.permissions.slice(),
               theme: state.theme, locale: state.locale, hostVersion: state.hostVersion };
    }
  };
  Object.defineProperty(bridge, 'pluginId', { get: function () { return state.pluginId; } });
  Object.defineProperty(bridge, 'permissions', { get: function () { return state.permissions.slice(); } });
  Object.defineProperty(bridge, 'theme', { get: function () { return state.theme; } });
  window.VelkorBridge = Object.freeze(bridge);
  bridge.ready();
})();
