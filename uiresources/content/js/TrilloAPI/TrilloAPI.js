// TrilloAPI.js: how the pages talk to DeskConsole and, through it, to the Trillo runtime.
//
// Two request families look like HTTP requests to port 8999 of the local host: "trilloapi"
// requests are answered by the runtime, "engineapi" commands by DeskConsole itself. In the other
// direction DeskConsole runs short scripts that fire named page commands (EngineAPI.fireCommand).
//
// - TrilloAPI.address and EngineAPI.address: where the two families are sent. A host that serves
//   the pages elsewhere replaces them before this script runs, with window.TrilloAPISetup =
//   { address: {...}, engineAddress: {...} } (objects with a url() function), or later with
//   TrilloAPI.setup(...).
// - AjaxAPI: the request wrapper (synchronous unless asked otherwise).
// - PeriodicQuery: the poller behind addEventListener and the change watcher.
// - TrilloAPI.Changes: the change watcher over changes/modules.
// - TrilloAPI.<family>.<request>(data, onSuccess, onError, async): one function per request of
//   the contract, with its method and default mode.
// - EngineAPI: the engine commands and the page-command registry.
(function (global) {
  'use strict';

  var TICK_MS = 100;
  var CHANGES_INTERVAL_MS = 1500;

  function makeAddress(apiEndpoint) {
    return {
      host: 'localhost',
      port: 8999,
      schema: 'http',
      apiEndpoint: apiEndpoint,
      url: function () {
        return this.schema + '://' + this.host + ':' + this.port + '/' + this.apiEndpoint + '/';
      }
    };
  }

  function isAddress(candidate) {
    return !!candidate && typeof candidate.url === 'function';
  }

  // One request. A synchronous request answers its parsed reply, or an empty array when it
  // failed or the reply is not JSON; an asynchronous one always answers an empty array.
  function send(address, method, path, data, onError, onSuccess, async) {
    var result = [];
    var synchronous = !async;
    global.jQuery.ajax({
      url: address.url() + path,
      type: method,
      data: data,
      dataType: 'json',
      async: !synchronous,
      success: function (reply) {
        if (synchronous) {
          result = reply;
        }
        if (typeof onSuccess === 'function') {
          onSuccess(reply);
        }
      },
      error: function () {
        if (synchronous) {
          result = [];
        }
        if (typeof onError === 'function') {
          onError();
        }
      }
    });
    return synchronous ? result : [];
  }

  var TrilloAPI = {
    address: makeAddress('trilloapi')
  };

  var EngineAPI = {
    address: makeAddress('engineapi'),
    observers: []
  };

  var AjaxAPI = {
    get: function (path, query, onError, onSuccess, async) {
      return send(TrilloAPI.address, 'GET', path, query, onError, onSuccess, async);
    },
    post: function (path, data, onError, onSuccess, async) {
      return send(TrilloAPI.address, 'POST', path, data, onError, onSuccess, async);
    },
    // The same against another address (the engine commands use it).
    getFrom: function (address, path, query, onError, onSuccess, async) {
      return send(address, 'GET', path, query, onError, onSuccess, async);
    },
    postTo: function (address, path, data, onError, onSuccess, async) {
      return send(address, 'POST', path, data, onError, onSuccess, async);
    }
  };

  // ---- poller ----

  function isPassedOn(reply) {
    return reply !== null && reply !== undefined && reply !== false && reply !== 0 && reply !== '';
  }

  var PeriodicQuery = {
    callbacks: [],
    timer: null,
    now: function () {
      return Date.now();
    },
    Start: function (interval, path, param, callback) {
      if (this.callbacks.length === 0 && this.timer === null) {
        this.timer = global.setInterval(function () {
          PeriodicQuery.tick();
        }, TICK_MS);
      }
      if (!callback._periodicQuery) {
        callback._periodicQuery = { url: path, param: param, resolution: interval, next: this.now() };
        this.callbacks.push(callback);
      }
    },
    Stop: function (callback) {
      var index = this.callbacks.indexOf(callback);
      if (index >= 0) {
        this.callbacks.splice(index, 1);
      }
      delete callback._periodicQuery;
      if (this.callbacks.length === 0 && this.timer !== null) {
        global.clearInterval(this.timer);
        this.timer = null;
      }
    },
    Exec: function (path, data) {
      this.callbacks.slice().forEach(function (callback) {
        if (callback._periodicQuery && callback._periodicQuery.url === path) {
          callback(data);
        }
      });
    },
    // The due queries of one tick, one after another in registration order.
    tick: function () {
      var self = this;
      this.callbacks.slice().forEach(function (callback) {
        var record = callback._periodicQuery;
        if (!record || !(record.next < self.now())) {
          return;
        }
        AjaxAPI.get(record.url, record.param, null, function (reply) {
          if (isPassedOn(reply)) {
            callback(reply);
          }
        }, false);
        // A callback that stopped itself is not scheduled again.
        if (callback._periodicQuery) {
          callback._periodicQuery.next = self.now() + record.resolution;
        }
      });
    }
  };

  // ---- polled events ----

  function pollParameters(args) {
    if (args === undefined || args === null) {
      return null;
    }
    return typeof args === 'object' ? args : { id: args };
  }

  function eventSource(events) {
    return {
      addEventListener: function (event, callback, args) {
        var poll = events[event];
        if (!poll || typeof callback !== 'function') {
          return false;
        }
        PeriodicQuery.Start(poll.interval, poll.path, poll.withParameters ? pollParameters(args) : null, callback);
        return true;
      },
      removeEventListener: function (callback) {
        PeriodicQuery.Stop(callback);
      }
    };
  }

  // ---- the runtime's requests ----

  // Per request: method ("get", "post" for form fields or "json" for a JSON text) and the mode
  // it is sent in unless the caller asks otherwise.
  var CONTRACT = {
    configuration: {
      getuserpreferences: 'get async', setuserpreferences: 'post async', getclientmode: 'get sync',
      isLocalDFULocked: 'get sync', getthemes: 'get sync'
    },
    devices: {
      getlist: 'get sync', getactive: 'get sync', setactive: 'get sync', getdevice: 'get sync',
      getheadset: 'get sync', getdeviceidfrompidandpath: 'get sync', getfirmwareversions: 'get sync',
      getsettings: 'json async', setsettings: 'json async', getsettingbyid: 'get async',
      getdefaultsetting: 'post async', filterOptions: 'get sync', restoredefaults: 'post async',
      clearDeviceList: 'post async', playtone: 'post async', getplaying: 'get sync',
      gethcisettings: 'json async', sethcisettings: 'json async', getnoupdatelist: 'get sync',
      enablelanguagedropdownonui: 'get sync', getisdevicepluggedin: 'get sync', isdfuallowed: 'get sync',
      isdevicesupportedforotarepair: 'get sync', correctheadsetname: 'get sync', htopstate: 'get sync',
      isdevicefortabview: 'get sync', isDeviceWithHTop: 'get sync', status: 'get sync', battery: 'get sync',
      getcorrupteddevcheckneeded: 'get sync', baseevent: 'get sync', getHCIprogress: 'get sync'
    },
    plugins: {
      getsoftphonelist: 'get async', setpluginstate: 'get async', GetThirdPartyAppPluginName: 'get async'
    },
    trillo: {
      info: 'get sync', connectioninfo: 'get async', serverresponse: 'get async', log: 'post sync',
      clearLogs: 'post sync', validation: 'post sync', getCloudValidationOverallResult: 'get sync',
      createCSVTempFile: 'get sync'
    },
    changes: {
      modules: 'get sync'
    },
    updates: {
      candoupdate: 'get sync', getupdates: 'get sync', getupdate: 'get sync', checkPrerequisites: 'get sync',
      start: 'get async', status: 'get sync', retry: 'post async', toxicapps: 'get async',
      getcorrupted: 'get sync', setnotifyinterval: 'get sync', checkforupdates: 'get async',
      checkforupdateswithPID: 'get async', isPowerReplugNeeded: 'get sync', downloadhciarchive: 'get async',
      downloadauvoratheme: 'get async', isAuvoraThemeDownloaded: 'get async'
    }
  };

  function requestFunction(path, kind) {
    var parts = kind.split(' ');
    var method = parts[0];
    var defaultAsync = parts[1] === 'async';
    return function (data, onSuccess, onError, async) {
      var asynchronous = async === undefined ? defaultAsync : !!async;
      if (method === 'get') {
        return AjaxAPI.get(path, data, onError, onSuccess, asynchronous);
      }
      var body = method === 'json' && typeof data !== 'string' ? JSON.stringify(data) : data;
      return AjaxAPI.post(path, body, onError, onSuccess, asynchronous);
    };
  }

  Object.keys(CONTRACT).forEach(function (family) {
    TrilloAPI[family] = TrilloAPI[family] || {};
    Object.keys(CONTRACT[family]).forEach(function (name) {
      TrilloAPI[family][name] = requestFunction(family + '/' + name, CONTRACT[family][name]);
    });
  });

  // The model tests: devices/<name>?pid=..., answering { value: bool }.
  TrilloAPI.devices.modelTest = function (name, pid, onSuccess, onError, async) {
    return AjaxAPI.get('devices/' + name, { pid: pid }, onError, onSuccess, !!async);
  };

  var deviceEvents = eventSource({
    status: { path: 'devices/status', interval: 2000 },
    battery: { path: 'devices/battery', interval: 3000, withParameters: true },
    corrupteddevcheck: { path: 'devices/getcorrupteddevcheckneeded', interval: 2000 },
    baseevents: { path: 'devices/baseevent', interval: 1500 },
    getHCIprogress: { path: 'devices/getHCIprogress', interval: 1000 }
  });
  TrilloAPI.devices.addEventListener = deviceEvents.addEventListener;
  TrilloAPI.devices.removeEventListener = deviceEvents.removeEventListener;

  var updateEvents = eventSource({
    status: { path: 'updates/status', interval: 1000, withParameters: true },
    candoupdate: { path: 'updates/candoupdate', interval: 1000 }
  });
  TrilloAPI.updates.addEventListener = updateEvents.addEventListener;
  TrilloAPI.updates.removeEventListener = updateEvents.removeEventListener;

  // A line in the runtime's log, named after the page's own script: the script element before
  // the last one, the last being the one that is running.
  TrilloAPI.log = function (severity, message) {
    var filename = '';
    var scripts = global.document ? global.document.getElementsByTagName('script') : [];
    if (scripts.length >= 2) {
      var source = String(scripts[scripts.length - 2].src || '');
      filename = source.split('?')[0].split('#')[0].split('/').pop();
    }
    return AjaxAPI.post('trillo/log', { severity: severity, message: message, filename: filename }, null, null, false);
  };

  // ---- change watcher ----

  var lastHeadsetStateId;
  var lastFirmwareVersionId;

  function onModules(reply) {
    Object.keys(reply).forEach(function (name) {
      if (reply[name]) {
        TrilloAPI.Changes.forceEvent(name);
      }
    });
  }

  function deviceId(device) {
    return device === undefined || device === null ? undefined : device.id;
  }

  function followDevice(event, last, callback, device) {
    var id = deviceId(device);
    if (id !== last) {
      TrilloAPI.Changes.unregister(event);
      if (id !== undefined && id !== null) {
        TrilloAPI.Changes.register(event, callback, device);
      }
    }
    return id;
  }

  TrilloAPI.Changes = {
    entries: [],
    register: function (name, func, call) {
      if (this.entries.length === 0) {
        PeriodicQuery.Start(CHANGES_INTERVAL_MS, 'changes/modules', null, onModules);
      }
      this.entries.push({ name: name, func: func, call: call });
    },
    unregister: function (name) {
      this.entries = this.entries.filter(function (entry) {
        return entry.name !== name;
      });
    },
    forceEvent: function (name) {
      this.entries.slice().forEach(function (entry) {
        if (entry.name === name) {
          entry.func(entry.call);
        }
      });
    },
    registerForHeadsetStateChangedEvent: function (callback, device) {
      lastHeadsetStateId = followDevice('headsetStateChanged', lastHeadsetStateId, callback, device);
    },
    registerForFirmwareVersionChangedEvent: function (callback, device) {
      lastFirmwareVersionId = followDevice('firmwareVersionChanged', lastFirmwareVersionId, callback, device);
    }
  };

  // ---- engine commands and page commands ----

  function engineGet(command, query, async) {
    return AjaxAPI.getFrom(EngineAPI.address, command, query, null, null, async);
  }

  function enginePost(command, data, async) {
    return AjaxAPI.postTo(EngineAPI.address, command, data, null, null, async);
  }

  EngineAPI.url = function () {
    return EngineAPI.address.url();
  };
  EngineAPI.registerCommand = function (name, callback) {
    EngineAPI.observers.push({ name: name, call: callback });
  };
  EngineAPI.fireCommand = function (name, params) {
    EngineAPI.observers.slice().forEach(function (observer) {
      if (observer.name === name) {
        observer.call(params);
      }
    });
  };
  EngineAPI.browseLocal = function () {
    return engineGet('browseLocal', null, false);
  };
  EngineAPI.browseLocalPlayGreeting = function () {
    return engineGet('browseLocalPlayGreeting', null, false);
  };
  EngineAPI.saveCloudValidationResults = function (tempFile) {
    return enginePost('saveCloudValidationResults', tempFile, true);
  };
  EngineAPI.collectlog = function (full) {
    return enginePost('collectlog', { full: full ? 'true' : 'false' }, true);
  };
  EngineAPI.shutdown = function () {
    return engineGet('shutdown', null, false);
  };
  EngineAPI.copyToClipboard = function (text) {
    return enginePost('copyToClipboard', JSON.stringify({ data: String(text) }), true);
  };
  EngineAPI.bringtofront = function () {
    return engineGet('bringtofront', null, false);
  };
  EngineAPI.bringprocesstofront = function (title) {
    return enginePost('bringprocesstofront', JSON.stringify({ data: String(title) }), true);
  };
  EngineAPI.uiIsReady = function () {
    return engineGet('uiIsReady', null, false);
  };
  EngineAPI.language = function () {
    return engineGet('language', null, false).language;
  };
  EngineAPI.localizedstrings = function (strings) {
    return enginePost('localizedstrings', typeof strings === 'string' ? strings : JSON.stringify(strings), false);
  };

  // Only addresses of the pages' own origin are followed: a page command cannot send the user
  // interface, with its access to the engine commands, to a script address or another site.
  function isOwnPage(url) {
    if (typeof url !== 'string' || !global.location || typeof global.URL !== 'function') {
      return false;
    }
    try {
      var current = new global.URL(global.location.href);
      var target = new global.URL(url, current.href);
      return (target.protocol === 'http:' || target.protocol === 'https:') && target.origin === current.origin;
    } catch (error) {
      return false;
    }
  }

  EngineAPI.registerCommand('navigate', function (url) {
    if (isOwnPage(url)) {
      global.location.href = url;
    }
  });

  TrilloAPI.setup = function (options) {
    if (!options) {
      return;
    }
    if (isAddress(options.address)) {
      TrilloAPI.address = options.address;
    }
    if (isAddress(options.engineAddress)) {
      EngineAPI.address = options.engineAddress;
    }
  };
  TrilloAPI.setup(global.TrilloAPISetup);

  global.TrilloAPI = TrilloAPI;
  global.EngineAPI = EngineAPI;
  global.AjaxAPI = AjaxAPI;
  global.PeriodicQuery = PeriodicQuery;
}(this));
