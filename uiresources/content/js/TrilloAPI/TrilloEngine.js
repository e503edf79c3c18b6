// TrilloEngine.js: the pages' texts (EngineAPI.localization).
//
// One per-language strings file, /translated/UIData-<language>.xml, is loaded once when the
// shell starts: its static texts (by page key: an element whose id is the key shows the text),
// the device table, the error messages and the settings profiles. The language is the one
// DeskConsole names through the engine command "language"; en-US stands in for a language that
// has no file. The static text map is handed back to DeskConsole (engine command
// "localizedstrings"), which takes its own tray and dialog texts from it.
//
// Texts of the strings file may hold markup and are set as HTML. Texts that come from devices or
// servers never pass through here: the pages insert those as text.
(function (global) {
  'use strict';

  var EngineAPI = global.EngineAPI = global.EngineAPI || {};

  var GENERIC_PICTURE = 'vlmdevice.png';
  var UNAVAILABLE_VERSION = 'ff.ff';
  // A language tag as the strings files are named: "en-US", "zh-TW". Anything else would name a
  // file outside the translations; it falls back to the default language.
  var LANGUAGE_TAG = /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/;

  function attributes(element, names) {
    var out = {};
    names.forEach(function (name) {
      var value = element.getAttribute(name);
      out[name] = value === null ? '' : value;
    });
    return out;
  }

  function childElements(parent, tagName) {
    var out = [];
    if (!parent) {
      return out;
    }
    for (var node = parent.firstElementChild; node; node = node.nextElementSibling) {
      if (node.tagName === tagName) {
        out.push(node);
      }
    }
    return out;
  }

  function firstChild(parent, tagName) {
    return childElements(parent, tagName)[0] || null;
  }

  // A product id as a number: "0x1A2B" is hexadecimal, "6699" decimal; NaN for anything else.
  function readPid(pid) {
    if (typeof pid === 'number') {
      return pid;
    }
    var text = String(pid === undefined || pid === null ? '' : pid).trim();
    if (/^0x[0-9a-f]+$/i.test(text)) {
      return parseInt(text.slice(2), 16);
    }
    if (/^[0-9]+$/.test(text)) {
      return parseInt(text, 10);
    }
    return NaN;
  }

  function sameId(a, b) {
    return a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);
  }

  function readStatic(root) {
    // Without a prototype: every key is a text of the file, "__proto__" and "constructor" too.
    var map = Object.create(null);
    childElements(firstChild(root, 'static'), 'item').forEach(function (item) {
      var key = item.getAttribute('domid');
      if (key === null) {
        return;
      }
      var attrname = item.getAttribute('attrname');
      // A repeated key: the later row wins.
      map[key] = attrname ? { name: attrname, value: item.textContent } : item.textContent;
    });
    return map;
  }

  function readDevices(root) {
    return childElements(firstChild(root, 'devices'), 'item').map(function (item) {
      return attributes(item, ['name', 'pid', 'manufacturer', 'btName', 'productName', 'settingsProfileID',
        'isRestoreDefaults', 'canClearDeviceList', 'type', 'img']);
    });
  }

  function readErrors(root) {
    return childElements(firstChild(root, 'errors'), 'item').map(function (item) {
      return attributes(item, ['errorType', 'errorCode', 'description']);
    });
  }

  function readSetting(element) {
    var setting = {
      id: element.getAttribute('settingID'),
      templateType: element.getAttribute('templateType'),
      name: element.getAttribute('name'),
      title: element.getAttribute('title'),
      description: element.getAttribute('description'),
      values: childElements(element, 'value').map(function (option) {
        var value = { value: option.getAttribute('value'), text: option.textContent };
        ['style', 'class'].forEach(function (name) {
          var text = option.getAttribute(name);
          if (text) {
            value[name] = text;
          }
        });
        return value;
      })
    };
    ['titleNote', 'descriptionNote'].forEach(function (name) {
      if (element.hasAttribute(name)) {
        setting[name] = element.getAttribute(name);
      }
    });
    return setting;
  }

  function readSettings(root) {
    return childElements(firstChild(root, 'settings'), 'profile').map(function (profile) {
      return {
        id: profile.getAttribute('id'),
        groups: childElements(profile, 'group').map(function (group) {
          return {
            name: group.getAttribute('name'),
            id: group.getAttribute('id'),
            menuName: group.getAttribute('menuName'),
            title: group.getAttribute('title'),
            subtitle: group.getAttribute('subtitle'),
            settings: childElements(group, 'setting').map(readSetting)
          };
        })
      };
    });
  }

  // The strings file of a language as a document, or null when there is none.
  function fetchStrings(language) {
    var $ = global.jQuery;
    var documentFound = null;
    $.ajax({
      url: '../translated/UIData-' + language + '.xml',
      dataType: 'xml',
      async: false,
      success: function (reply) {
        if (typeof reply === 'string') {
          reply = new global.DOMParser().parseFromString(reply, 'application/xml');
        }
        if (reply && reply.documentElement && reply.documentElement.tagName === 'translation') {
          documentFound = reply;
        }
      }
    });
    return documentFound;
  }

  // Elements under `root` (root included) that carry the attribute, found without a selector per
  // key: keys are numbers too, and pages repeat ids.
  function elementsWith(root, attribute) {
    var found = [];
    if (!root) {
      return found;
    }
    if (root.nodeType === 1 && root.getAttribute(attribute)) {
      found.push(root);
    }
    if (typeof root.querySelectorAll === 'function') {
      Array.prototype.push.apply(found, root.querySelectorAll('[' + attribute + ']'));
    }
    return found;
  }

  function localizeTree(localization, root) {
    var $ = global.jQuery;
    var tooltips = !!($ && $.fn && $.fn.foundation && global.Foundation && global.Foundation.libs &&
      global.Foundation.libs.tooltip);
    var retitled = false;
    function put(element, key) {
      if (!Object.prototype.hasOwnProperty.call(localization.trStatic, key)) {
        return;
      }
      var entry = localization.trStatic[key];
      if (typeof entry === 'string') {
        element.innerHTML = entry;
      } else if (entry && entry.name === 'title') {
        element.setAttribute('title', entry.value);
        retitled = true;
      }
    }
    elementsWith(root, 'id').forEach(function (element) {
      put(element, element.id);
    });
    // An element that repeats a key another element has as its id names it in data-text-key, so
    // that ids stay unique.
    elementsWith(root, 'data-text-key').forEach(function (element) {
      put(element, element.getAttribute('data-text-key'));
    });
    if (retitled && tooltips) {
      try {
        $(global.document).foundation('tooltip', 'reflow');
      } catch (error) {
        // A page without tooltips keeps its plain title attributes.
      }
    }
  }

  var localization = {
    language: 'en-US',
    defaultLanguage: 'en-US',
    trStatic: {},
    trDevices: [],
    trErrors: [],
    trSettings: [],

    init: function () {
      var named = typeof EngineAPI.language === 'function' ? EngineAPI.language() : undefined;
      if (typeof named === 'string' && LANGUAGE_TAG.test(named)) {
        this.language = named;
      }
      var strings = fetchStrings(this.language);
      if (!strings && this.language !== this.defaultLanguage) {
        this.language = this.defaultLanguage;
        strings = fetchStrings(this.language);
      }
      if (!strings) {
        return false;
      }
      var root = strings.documentElement;
      this.trDevices = readDevices(root);
      this.trErrors = readErrors(root);
      this.trStatic = readStatic(root);
      this.trSettings = readSettings(root);
      if (typeof EngineAPI.localizedstrings === 'function') {
        EngineAPI.localizedstrings(this.trStatic);
      }
      return true;
    },

    localizeAll: function () {
      localizeTree(this, global.document);
    },

    // localizeAll limited to one container (markup inserted after start-up).
    localizeElement: function (root) {
      localizeTree(this, root && root.jquery ? root[0] : root);
    },

    getStringByID: function (key) {
      return Object.prototype.hasOwnProperty.call(this.trStatic, key) ? this.trStatic[key] : undefined;
    },

    // The plain text of a key: the attribute value of an attribute entry; `fallback` when absent.
    textOf: function (key, fallback) {
      var entry = this.getStringByID(key);
      if (entry && typeof entry === 'object') {
        entry = entry.value;
      }
      return typeof entry === 'string' ? entry : fallback;
    },

    getDeviceData: function (pid) {
      var wanted = readPid(pid);
      if (!isNaN(wanted)) {
        for (var i = 0; i < this.trDevices.length; i++) {
          var item = this.trDevices[i];
          if (readPid(item.pid) === wanted) {
            return {
              name: item.name,
              image: item.img,
              type: item.type,
              settingsProfileID: item.settingsProfileID,
              isRestoreDefaults: item.isRestoreDefaults,
              canClearDeviceList: item.canClearDeviceList
            };
          }
        }
      }
      return { image: GENERIC_PICTURE, description: '' };
    },

    getHeadsetData: function (btName) {
      if (typeof btName === 'string' && btName !== '') {
        for (var i = 0; i < this.trDevices.length; i++) {
          var item = this.trDevices[i];
          if (item.btName === btName) {
            return {
              name: item.name,
              image: item.img,
              type: item.type,
              settingsProfileID: item.settingsProfileID,
              productname: item.productName
            };
          }
        }
      }
      return { image: GENERIC_PICTURE, description: '' };
    },

    getErrorString: function (type, code) {
      for (var i = 0; i < this.trErrors.length; i++) {
        var item = this.trErrors[i];
        if (sameId(Number(item.errorType), Number(type)) && sameId(Number(item.errorCode), Number(code))) {
          return item.description;
        }
      }
      return 'Unknown error.';
    },

    getProfileByID: function (profileID) {
      for (var i = 0; i < this.trSettings.length; i++) {
        if (sameId(this.trSettings[i].id, profileID)) {
          return this.trSettings[i].groups;
        }
      }
      return undefined;
    },

    getGroupByID: function (groupID, profileID) {
      var groups = this.getProfileByID(profileID) || [];
      for (var i = 0; i < groups.length; i++) {
        if (sameId(groups[i].id, groupID)) {
          return groups[i];
        }
      }
      return undefined;
    },

    groupExsists: function (groupID, profileID) {
      return this.getGroupByID(groupID, profileID) !== undefined;
    },

    getSettingByID: function (settingID, profileID) {
      var groups = this.getProfileByID(profileID) || [];
      for (var i = 0; i < groups.length; i++) {
        for (var j = 0; j < groups[i].settings.length; j++) {
          if (groups[i].settings[j].id === settingID) {
            return groups[i].settings[j];
          }
        }
      }
      return undefined;
    },

    // Every setting of the profile in document order, each with its group's id as groupID.
    getSettings: function (profileID) {
      var out = [];
      (this.getProfileByID(profileID) || []).forEach(function (group) {
        group.settings.forEach(function (setting) {
          var marked = {};
          Object.keys(setting).forEach(function (name) {
            marked[name] = setting[name];
          });
          marked.groupID = group.id;
          out.push(marked);
        });
      });
      return out;
    },

    getSettingsFromSettingGroup: function (profileID, groupID) {
      var group = this.getGroupByID(groupID, profileID);
      return group ? group.settings.slice() : [];
    },

    // One line per firmware component: its label and its version ("ff.ff": not available).
    versionLines: function (versions) {
      var self = this;
      var unavailable = self.textOf('data-battery-talktime-Unavailable', '');
      return Object.keys(versions || {}).map(function (name) {
        var version = String(versions[name]);
        // A component without a label of its own is named as the device names it.
        var label = self.textOf('label-' + name, name);
        return label + (version === UNAVAILABLE_VERSION ? ': ' + unavailable : ': v.' + version);
      });
    },

    // The lines joined; versions come from the device, so the result is text, not markup.
    localizeVersions: function (versions) {
      return this.versionLines(versions).join('\n');
    }
  };

  localization.readPid = readPid;
  EngineAPI.localization = localization;
}(this));
