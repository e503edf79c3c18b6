// Loads the user interface's start page with its scripts into a jsdom window, for the page
// scripts' tests:
// - the document is /html/index.html (or markup of the test's choosing) at the pages' own address;
//   its <script src> files are run in order from the bundle's content folder;
// - requests to the two request families (http://localhost:8999/trilloapi/... and /engineapi/...)
//   are answered from a table of replies and recorded; other addresses of the pages' origin are
//   served from the content folder (and /translated/ from the per-language files of the build),
//   unless the test serves a file of its own there (options.files, page.files);
// - timers run on a clock that the test moves by hand (advance), and animations are off.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const contentRoot = process.env.VLM_UI_CONTENT || path.join(__dirname, '../../content');
// The per-language strings files are made at build time; ctest names the folder.
const translatedRoot = process.env.VLM_UI_TRANSLATED || '';
const pageOrigin = 'http://pivra.velmora';
const apiPrefix = 'http://localhost:8999/';

function contentFile(pathname) {
  const clean = path.posix.normalize(decodeURIComponent(pathname));
  if (clean.includes('..')) return undefined;
  const file = clean.startsWith('/translated/')
    ? path.join(translatedRoot, clean.slice('/translated/'.length))
    : path.join(contentRoot, clean);
  return fs.existsSync(file) && fs.statSync(file).isFile() ? fs.readFileSync(file, 'utf8') : undefined;
}

function contentType(pathname) {
  if (pathname.endsWith('.xml')) return 'application/xml';
  if (pathname.endsWith('.html')) return 'text/html';
  if (pathname.endsWith('.js')) return 'text/javascript';
  return 'text/plain';
}

// Form data as the request object receives it: a query text becomes an object, a text that
// starts with "{" is read as JSON, as the runtime reads it; objects stay.
function decodeData(data) {
  if (typeof data !== 'string') return data === undefined ? {} : data;
  if (data.trimStart().startsWith('{')) {
    try {
      return JSON.parse(data);
    } catch (error) {
      // not JSON after all: read as a form
    }
  }
  const out = {};
  for (const [key, value] of new URLSearchParams(data)) out[key] = value;
  return out;
}

function loadPage(options = {}) {
  const requests = [];
  const replies = new Map(Object.entries(options.replies || {}));
  const files = new Map(Object.entries(options.files || {}));
  const timers = [];
  let clock = 0;
  let nextTimer = 1;

  // The page's console reaches the test's; jsdom's own notes on what it does not implement
  // (canvas for Modernizr's probes) do not.
  const virtualConsole = new VirtualConsole();
  virtualConsole.sendTo(console, { omitJSDOMErrors: true });
  virtualConsole.on('jsdomError', (error) => {
    if (!/Not implemented/.test(error.message)) console.error(error);
  });
  const markup = options.html !== undefined ? options.html : contentFile('/html/index.html');
  const dom = new JSDOM(markup, {
    url: options.href || pageOrigin + '/html/index.html',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
    virtualConsole,
  });
  const window = dom.window;

  // ---- the clock ----
  function addTimer(callback, delay, args, repeat) {
    const id = nextTimer++;
    timers.push({ id, at: clock + Math.max(0, Number(delay) || 0), every: repeat ? Math.max(1, Number(delay) || 0) : 0,
      callback, args });
    return id;
  }
  function clearTimer(id) {
    const at = timers.findIndex((timer) => timer.id === id);
    if (at >= 0) timers.splice(at, 1);
  }
  window.setTimeout = (callback, delay, ...args) => addTimer(callback, delay, args, false);
  window.setInterval = (callback, delay, ...args) => addTimer(callback, delay, args, true);
  window.clearTimeout = clearTimer;
  window.clearInterval = clearTimer;
  window.requestAnimationFrame = (callback) => addTimer(() => callback(clock), 16, [], false);
  window.cancelAnimationFrame = clearTimer;
  window.Date.now = () => clock + 1700000000000;

  // Runs every timer that is due within `ms`, in time order; timers added meanwhile run too when due.
  function advance(ms = 0) {
    const end = clock + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const timer = timers[0];
      if (!timer || timer.at > end) break;
      clock = timer.at;
      if (timer.every) timer.at += timer.every;
      else timers.shift();
      const callback = typeof timer.callback === 'function' ? timer.callback : () => window.eval(String(timer.callback));
      callback(...timer.args);
    }
    clock = end;
  }

  // ---- the requests ----
  // A request's answer: { status, text, type } or undefined when nothing answers it.
  function answer(url, method, data) {
    const absolute = new window.URL(url, window.location.href).href;
    if (absolute.startsWith(apiPrefix)) {
      const route = absolute.slice(apiPrefix.length).split('?')[0];
      const request = { route, method: (method || 'GET').toUpperCase(), data: decodeData(data), url: absolute,
        body: typeof data === 'string' ? data : undefined };
      requests.push(request);
      let reply = replies.get(route);
      if (typeof reply === 'function') reply = reply(request);
      if (reply === undefined) return undefined;
      return { status: 200, text: typeof reply === 'string' ? reply : JSON.stringify(reply), type: 'application/json' };
    }
    const parsed = new window.URL(absolute);
    if (parsed.origin !== pageOrigin) return undefined;
    // Files the test serves in place of the bundle's (options.files: pathname to text).
    const served = files.get(decodeURIComponent(parsed.pathname));
    if (served !== undefined) return { status: 200, text: served, type: contentType(parsed.pathname) };
    const text = contentFile(parsed.pathname);
    return text === undefined ? undefined : { status: 200, text, type: contentType(parsed.pathname) };
  }

  function convert(found, dataType) {
    if (dataType === 'json') return JSON.parse(found.text);
    if (dataType === 'xml' || (!dataType && found.type === 'application/xml')) {
      return new window.DOMParser().parseFromString(found.text, 'application/xml');
    }
    return found.text;
  }

  // The browser's XMLHttpRequest, answered the same way.
  class FakeXMLHttpRequest {
    constructor() {
      this.readyState = 0;
      this.status = 0;
      this.responseText = '';
      this.responseXML = null;
      this.headers = {};
    }
    open(method, url, async = true) {
      Object.assign(this, { method, url, async: async !== false, readyState: 1 });
    }
    setRequestHeader(name, value) { this.headers[name] = value; }
    overrideMimeType() {}
    getAllResponseHeaders() { return this.type ? 'content-type: ' + this.type + '\r\n' : ''; }
    getResponseHeader(name) { return name.toLowerCase() === 'content-type' ? this.type || null : null; }
    abort() {}
    send(body) {
      const finish = () => {
        const found = answer(this.url, this.method, body);
        this.readyState = 4;
        if (!found) {
          this.status = 0;
          if (this.onerror) this.onerror(new window.Event('error'));
        } else {
          this.status = found.status;
          this.type = found.type;
          this.responseText = this.response = found.text;
          if (found.type === 'application/xml') this.responseXML = convert(found, 'xml');
        }
        if (this.onreadystatechange) this.onreadystatechange();
        if (found && this.onload) this.onload(new window.Event('load'));
      };
      if (this.async) addTimer(finish, 0, [], false);
      else {
        finish();
        if (this.status === 0) throw new window.DOMException('NetworkError', 'NetworkError');
      }
    }
  }
  window.XMLHttpRequest = FakeXMLHttpRequest;

  // jQuery's ajax (and with it get, post, load): the reply arrives at once for a synchronous
  // request, on the next clock step for an asynchronous one.
  function fakeAjax(url, settings) {
    const $ = window.jQuery;
    const request = typeof url === 'object' ? url : Object.assign({}, settings, { url });
    const deferred = $.Deferred();
    const jqXHR = deferred.promise({ readyState: 1, status: 0, responseText: '', abort() {} });
    jqXHR.success = jqXHR.done;
    jqXHR.error = jqXHR.fail;
    jqXHR.complete = jqXHR.always;
    const context = request.context || request;
    const finish = () => {
      let data = request.data;
      if (data && typeof data === 'object' && request.processData !== false) data = $.param(data);
      const found = answer(request.url, request.type || request.method, data);
      jqXHR.readyState = 4;
      let value;
      let failed = !found;
      if (found) {
        jqXHR.status = found.status;
        jqXHR.responseText = found.text;
        try {
          value = convert(found, request.dataType);
        } catch (error) {
          failed = true;
        }
      }
      if (failed) {
        if (request.error) request.error.call(context, jqXHR, 'error', 'no answer');
        deferred.rejectWith(context, [jqXHR, 'error', 'no answer']);
      } else {
        if (request.success) request.success.call(context, value, 'success', jqXHR);
        deferred.resolveWith(context, [value, 'success', jqXHR]);
      }
      if (request.complete) request.complete.call(context, jqXHR, failed ? 'error' : 'success');
    };
    if (request.async === false) finish();
    else addTimer(finish, 0, [], false);
    return jqXHR;
  }

  // What Foundation asks of the browser that jsdom lacks.
  window.matchMedia = window.matchMedia || (() => ({ matches: false, addListener() {}, removeListener() {} }));

  const page = {
    window,
    document: window.document,
    requests,
    replies,
    files,
    advance,
    get now() { return clock; },
    // The requests sent to one route ("trilloapi/devices/getsettings"), in order.
    sent(route) { return requests.filter((request) => request.route === route); },
    // Runs a script file of the bundle (a path such as /js/TrilloAPI/About.js) or source text.
    run(file) {
      const source = file.startsWith('/') ? contentFile(file) : file;
      if (source === undefined) throw new Error('no such script ' + file);
      window.eval(source);
      if (window.jQuery && window.jQuery.ajax !== fakeAjax) {
        window.jQuery.ajax = fakeAjax;
        window.jQuery.fx.off = true;
      }
    },
    // The window's load event, which the browser sends once the page and its scripts are in.
    fireLoad() { window.dispatchEvent(new window.Event('load')); },
    $: (...args) => window.jQuery(...args),
  };

  const scripts = options.scripts ||
    [...window.document.querySelectorAll('script[src]')].map((script) => new window.URL(script.getAttribute('src'),
      window.location.href).pathname);
  for (const script of scripts) page.run(script);
  return page;
}

// The object a request sent as JSON text (its body must be such a text).
function jsonBody(request) {
  if (typeof request.body !== 'string') throw new Error('not a text body: ' + request.route);
  return JSON.parse(request.body);
}

module.exports = { loadPage, contentFile, jsonBody };
