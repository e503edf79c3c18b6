// PageScripts.js: the page shell (index.html).
//
// The shell shows a loading picture, builds the top bar with the device drop-down and the menus,
// loads every other page into a container of its own inside the content area ("page-" + the id of
// the menu item that shows it), and drives the start-up: 2000 ms after the window has loaded it
// loads the strings, then the no-device, support and updates pages one after another, then starts
// the polls. The device list is Devices.js, the About page About.js.
//
// Other page scripts use what this file puts on window.pageScripts: state, selectedDevice(),
// listedDevices(), createMenuItem(), openDialog()/closeDialog(), showError(), zebraRows(),
// showAboutPage(), and call back the hooks they define (settingsLoaded, updatesLoaded, ...).
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};
  var $ = global.jQuery;

  var START_DELAY_MS = 2000;
  var FADE_MS = 500;
  var SHORTEN_DELAY_MS = 500;
  var CLICK_DELAY_MS = 200;
  var RESUME_DELAY_MS = 300;

  pageScripts.state = pageScripts.state || {
    isMassDfu: false,
    deviceOnAboutPage: null,
    fwupdatedTimeout: null,
    auvoraThemeChangeDisabled: false
  };
  pageScripts.MAX_INPUTS_WITH_ONE_BUTTONS_SET = 4;
  pageScripts.specialSettingsGroupID = 8;
  pageScripts.soundscapeGroupID = 10;

  // ---- small helpers shared by the shell's scripts ----

  function localization() {
    return global.EngineAPI && global.EngineAPI.localization;
  }

  // The text of a page key as the strings file has it (attribute entries give their value);
  // `fallback`, else '', when the key has none. Every page script looks its texts up here.
  pageScripts.text = function (key, fallback) {
    var strings = localization();
    var entry = strings && typeof strings.getStringByID === 'function' ? strings.getStringByID(key) : undefined;
    if (entry && typeof entry === 'object') {
      entry = entry.value;
    }
    return typeof entry === 'string' ? entry : (fallback === undefined ? '' : fallback);
  };

  // The text of an error of the strings file (type and code as the runtime reports them).
  pageScripts.errorText = function (type, code) {
    var strings = localization();
    var text = strings && typeof strings.getErrorString === 'function' ? strings.getErrorString(type, code) : '';
    return text === undefined || text === null ? '' : String(text);
  };

  // A line in the runtime's log.
  pageScripts.log = function (severity, message) {
    if (global.TrilloAPI && typeof global.TrilloAPI.log === 'function') {
      global.TrilloAPI.log(severity, message);
    }
  };

  // Whether an element is shown: neither it nor a parent has display none.
  pageScripts.isShown = function (element) {
    var node = element && element.jquery ? element[0] : element;
    if (!node || !node.ownerDocument || !$.contains(node.ownerDocument.documentElement, node)) {
      return false;
    }
    var view = node.ownerDocument.defaultView;
    for (; node && node.nodeType === 1; node = node.parentNode) {
      if (view.getComputedStyle(node).display === 'none') {
        return false;
      }
    }
    return true;
  };

  // Calls a function of pageScripts (or of one of its objects) when another script defined it.
  pageScripts.callHook = function (path) {
    var args = Array.prototype.slice.call(arguments, 1);
    var names = path.split('.');
    var owner = pageScripts;
    for (var i = 0; i < names.length - 1; i++) {
      owner = owner && owner[names[i]];
    }
    var func = owner && owner[names[names.length - 1]];
    return typeof func === 'function' ? func.apply(owner, args) : undefined;
  };

  // A loader that defers to a hook by name: the hook may be defined by a script that loads later.
  function hookLoader(name) {
    return function (device, load) {
      return pageScripts.callHook(name, device, load);
    };
  }

  pageScripts.selectedDevice = function () {
    var device = $('#selectedDevice').data('device');
    return device || null;
  };

  pageScripts.listedDevices = function () {
    return $('#deviceList > li').map(function () {
      return $(this).data('device');
    }).get();
  };

  // ---- dialogs ----

  function revealReady() {
    return !!($.fn.foundation && global.Foundation && global.Foundation.libs && global.Foundation.libs.reveal);
  }

  // Opens the modal dialog `id`; onOpened runs once it is open.
  pageScripts.openDialog = function (id, onOpened) {
    var dialog = $('#' + id);
    if (!dialog.length) {
      return false;
    }
    if (dialog.hasClass('open')) {
      if (typeof onOpened === 'function') {
        onOpened(dialog);
      }
      return true;
    }
    if (typeof onOpened === 'function') {
      dialog.one('opened.fndtn.reveal', function () {
        onOpened(dialog);
      });
    }
    // Open from now until its closed event, the opening and closing animations included. The
    // component moves a dialog while it closes: the event is heard on the dialog itself.
    dialog.data('shellOpen', true).off('closed.shellOpen').on('closed.fndtn.reveal.shellOpen', function () {
      dialog.data('shellOpen', false).off('closed.shellOpen');
    });
    if (revealReady()) {
      dialog.foundation('reveal', 'open');
    } else {
      dialog.addClass('open').show().trigger('opened.fndtn.reveal');
    }
    return true;
  };

  // Whether a dialog opened through openDialog has not closed yet.
  pageScripts.dialogOpen = function () {
    return $('.reveal-modal').filter(function () {
      return $(this).data('shellOpen') === true;
    }).length > 0;
  };

  // Closes the dialog `id`; onClosed runs once it is closed (at once when it was not open).
  pageScripts.closeDialog = function (id, onClosed) {
    var dialog = $('#' + id);
    if (!dialog.length || !dialog.hasClass('open')) {
      if (typeof onClosed === 'function') {
        onClosed(dialog);
      }
      return false;
    }
    if (typeof onClosed === 'function') {
      dialog.one('closed.fndtn.reveal', function () {
        onClosed(dialog);
      });
    }
    if (revealReady()) {
      dialog.foundation('reveal', 'close');
    } else {
      dialog.removeClass('open').hide().trigger('closed.fndtn.reveal');
    }
    return true;
  };

  function putContent(element, content) {
    element.empty();
    if (content && (content.jquery || content.nodeType)) {
      element.append(content);
    } else if (content !== undefined && content !== null) {
      // Texts of the strings file, which may hold markup (links to the maker's pages).
      element.html(String(content));
    }
  }

  // The generic error dialog. Title and text are texts of the strings file; a text made with a
  // device's or server's words is passed as a node (made with text nodes), never as markup.
  pageScripts.showError = function (title, text, onClosed) {
    putContent($('#errorDialogTitle'), title);
    putContent($('#errorDialogText'), text);
    if (typeof onClosed === 'function') {
      $('#errorDialog').one('closed.fndtn.reveal', onClosed);
    }
    return pageScripts.openDialog('errorDialog');
  };

  function setUpDialogs() {
    if (revealReady()) {
      try {
        $(global.document).foundation({
          reveal: {
            close_on_background_click: false,
            close_on_esc: false,
            multiple_opened: false,
            animation: 'fade',
            animation_speed: 250
          }
        });
      } catch (error) {
        TrilloAPI.log('error', 'setting up the dialogs failed: ' + error);
      }
    }
    placeDialogs();
  }

  // ---- leaving a settings page with unapplied changes ----

  function enabledSettingsButtons(kind) {
    return $('.settings-' + kind + ':enabled');
  }

  pageScripts.hasUnappliedChanges = function () {
    return enabledSettingsButtons('apply').length > 0 || enabledSettingsButtons('cancel').length > 0;
  };

  // The steps interrupted while the question is open (a menu click, a device arrival).
  var leavingResumes = [];

  // Asks to apply or drop the pending changes; `resume` runs the interrupted step 300 ms after
  // either answer.
  pageScripts.askLeavingSettings = function (resume) {
    if (typeof resume === 'function') {
      leavingResumes.push(resume);
    }
    return pageScripts.openDialog('leavingSettingsPage');
  };

  function answerLeaving(kind) {
    var button = enabledSettingsButtons(kind).first();
    var resumes = leavingResumes;
    leavingResumes = [];
    pageScripts.closeDialog('leavingSettingsPage', function () {
      if (button.length) {
        button.trigger('click');
      }
      resumeWhenSettled(resumes);
    });
  }

  // Runs the interrupted steps 300 ms after the answer. An answer may ask for a confirmation of
  // its own and keep the changes pending meanwhile (the special settings' write has its own
  // dialogs); the steps wait for it to end, else they would ask again and close that dialog.
  function resumeWhenSettled(resumes) {
    global.setTimeout(function () {
      if (pageScripts.hasUnappliedChanges() && pageScripts.dialogOpen()) {
        resumeWhenSettled(resumes);
        return;
      }
      resumes.forEach(function (resume) {
        resume();
      });
    }, RESUME_DELAY_MS);
  }

  // ---- the page loader ----

  function menuEntry(item) {
    var entry = item.closest('li');
    return entry.length ? entry : item;
  }

  // A divider shows only between two groups of shown entries.
  function tidyDividers(menu) {
    var entryBefore = false;
    menu.children().each(function () {
      var item = $(this);
      if (!item.hasClass('divider')) {
        entryBefore = entryBefore || !item.hasClass('hidden');
        return;
      }
      var entryAfter = item.nextAll(':not(.divider)').filter(':not(.hidden)').length > 0;
      var shown = entryBefore && entryAfter;
      item.css('display', shown ? '' : 'none');
      if (shown) {
        entryBefore = false;
      }
    });
  }

  pageScripts.showMenuEntry = function (id, shown) {
    var entry = menuEntry($('#' + id));
    entry.toggleClass('hidden', !shown);
    if (shown) {
      entry.css('display', '');
    }
    tidyDividers(entry.parent());
  };

  // The Settings menu's entries of a settings group. Pages carry group ids of their own; only
  // the menu's entries are meant here.
  pageScripts.settingsMenuEntries = function (group) {
    return $('#settingsMenu [data-sett-groupid]').filter(function () {
      return String($(this).attr('data-sett-groupid')) === String(group);
    });
  };

  // Shows or hides a settings group's entries; the Soundscaping entry follows its own rule instead.
  pageScripts.showSettingsGroupEntries = function (group, shown) {
    if (String(group) === String(pageScripts.soundscapeGroupID)) {
      pageScripts.showSoundscapeEntry();
      return;
    }
    pageScripts.settingsMenuEntries(group).each(function () {
      pageScripts.showMenuEntry(this.id, shown);
    });
  };

  // The Soundscaping entry needs both: the selected device has settings on that page, and the
  // user preferences enable the soundscape. The settings pages and the software settings each
  // learn one half, in either order; both call this when theirs changes.
  pageScripts.showSoundscapeEntry = function () {
    var deviceSettings = $('#settingsDeviceForm-' + pageScripts.soundscapeGroupID).children('.settings-row').length > 0;
    var enabled = pageScripts.callHook('softwareSettings.soundscapeEnabled') === true;
    pageScripts.settingsMenuEntries(pageScripts.soundscapeGroupID).each(function () {
      pageScripts.showMenuEntry(this.id, deviceSettings && enabled);
    });
  };

  function countVisibleInputs(container) {
    return container.find('select, input').filter(function () {
      return pageScripts.isShown(this);
    }).length;
  }

  function showContainer(container, item) {
    $('#content').scrollTop(0);
    $('.menu-item').removeClass('active');
    $('.main-menu > li').removeClass('active');
    item.addClass('active');
    item.parents('.main-menu > li').addClass('active');
    $('#content > .page-container').hide();
    container.show();
    container.find('.settings-top-buttons').toggle(countVisibleInputs(container) >
      pageScripts.MAX_INPUTS_WITH_ONE_BUTTONS_SET);
  }

  function pageBody(markup) {
    var parsed = new global.DOMParser().parseFromString(String(markup), 'text/html');
    return $(parsed.body).contents();
  }

  // Loads the page `uri` (relative to /html/) into the container of the menu item `menuId`.
  // loader(device, load) runs with load = true when the markup is in place and with false before
  // the page is replaced; onLoaded after it; onClick 200 ms after a click on the menu item.
  // A chained page is one of a chain of loads: only its own container gets its texts.
  pageScripts.createMenuItem = function (uri, menuId, loader, onLoaded, onClick, chained) {
    var item = $('#' + menuId);
    pageScripts.showMenuEntry(menuId, true);

    var containerId = 'page-' + menuId;
    var old = $('#' + containerId);
    var wasShown = false;
    if (old.length) {
      wasShown = old.css('display') !== 'none';
      var oldLoader = old.data('loader');
      if (typeof oldLoader === 'function') {
        oldLoader(pageScripts.selectedDevice(), false);
      }
      old.remove();
    }
    var container = $('<div class="page-container"></div>').attr('id', containerId).hide()
      .data('loader', loader).appendTo('#content');

    $.ajax({
      url: uri,
      dataType: 'html',
      async: true,
      success: function (markup) {
        // A later load for the same item has replaced this container meanwhile.
        if (!$.contains(global.document.documentElement, container[0])) {
          return;
        }
        container.append(pageBody(markup));
        var strings = localization();
        if (strings) {
          if (chained) {
            strings.localizeElement(container);
          } else {
            strings.localizeAll();
          }
        }
        if (revealReady()) {
          try {
            container.foundation();
          } catch (error) {
            TrilloAPI.log('error', 'setting up ' + uri + ' failed: ' + error);
          }
        }
        if (typeof loader === 'function') {
          loader(pageScripts.selectedDevice(), true);
        }
        if (wasShown) {
          showContainer(container, item);
        }
        if (typeof onLoaded === 'function') {
          onLoaded(container);
        }
      },
      error: function () {
        TrilloAPI.log('error', 'the page ' + uri + ' could not be loaded');
        if (typeof onLoaded === 'function') {
          onLoaded(container);
        }
      }
    });

    item.off('click.pageShell').on('click.pageShell', function (event) {
      event.preventDefault();
      closeDropdowns();
      if (pageScripts.hasUnappliedChanges()) {
        pageScripts.askLeavingSettings(function () {
          item.trigger('click');
        });
        return;
      }
      showContainer(container, item);
      if (typeof onClick === 'function') {
        global.setTimeout(onClick, CLICK_DELAY_MS);
      }
    });
    return container;
  };

  pageScripts.showAboutPage = function () {
    $('#aboutLink').trigger('click');
  };

  // ---- tables ----

  // Paints the shown rows of every table of class `tableClass` alternately white and light grey;
  // header rows light grey.
  pageScripts.zebraRows = function (tableClass, rowPath) {
    $('.' + tableClass).each(function () {
      var index = 0;
      $(this).find(rowPath).each(function () {
        if (!pageScripts.isShown(this)) {
          return;
        }
        var header = $(this).is('thead tr, tr.header') || $(this).children('th').length > 0;
        if (header) {
          this.style.backgroundColor = '#f9f9f9';
          return;
        }
        this.style.backgroundColor = index % 2 === 0 ? '#ffffff' : '#f9f9f9';
        index++;
      });
    });
  };

  // ---- layout ----

  function placeDialogs() {
    var height = $(global).height() - ($('#topbar').outerHeight() || 0) - ($('#footer').outerHeight() || 0);
    if (height > 0) {
      $('#content').css('height', height + 'px');
    }
    var top = Math.max(0, Math.round(Math.max(height, 0) / 4));
    var rule = $('#dialogPlacement');
    if (!rule.length) {
      rule = $('<style id="dialogPlacement"></style>').appendTo('head');
    }
    rule.text('.reveal-modal { top: ' + top + 'px !important; }');
  }

  // When the device drop-down and the menus do not fit side by side, the device element shows
  // only the no-device text and the menu items move closer together.
  pageScripts.shortenTopBar = function () {
    var needed = ($('#deviceMenu').outerWidth() || 0) + ($('#mainMenu').outerWidth() || 0);
    var available = $(global).width() || 0;
    $('body').toggleClass('compact-topbar', available > 0 && needed > available);
  };

  function closeDropdowns() {
    $('.has-dropdown, .device-menu').removeClass('open');
  }

  function bindMenus() {
    $(global.document).on('click', '.dropdown-toggle', function (event) {
      event.preventDefault();
      var entry = $(this).closest('.has-dropdown');
      var open = entry.hasClass('open');
      closeDropdowns();
      entry.toggleClass('open', !open);
      event.stopPropagation();
    });
    $('#selectedDevice').on('click', function (event) {
      event.preventDefault();
      event.stopPropagation();
      var menu = $('#deviceMenu');
      var open = menu.hasClass('open');
      closeDropdowns();
      menu.toggleClass('open', !open && $('#deviceList > li').length > 0);
    });
    $(global.document).on('click', function (event) {
      if (!$(event.target).closest('.has-dropdown, .device-menu').length) {
        closeDropdowns();
      }
    });
    $(global.document).on('click', '.dropdown a, #deviceList a', function () {
      closeDropdowns();
    });
    $('#menuAboutApp').on('click', function (event) {
      event.preventDefault();
      pageScripts.openDialog('aboutDlg');
    });
    $('#troubleshootON').on('click', function (event) {
      event.preventDefault();
      $('#supportLink').trigger('click');
    });
  }

  // ---- start-up ----

  function hideOtherPlatform() {
    var mac = /Mac/.test(global.navigator.userAgent || '');
    $(mac ? '.win-only' : '.mac-only').hide();
  }

  // When the document is ready: the parts that need no strings and no runtime.
  pageScripts.documentReady = function () {
    $(global.document).on('dragstart drop dragover', function (event) {
      event.preventDefault();
    });
    hideOtherPlatform();
    $(global).on('resize', placeDialogs);
    $('.shell-menus, #content').hide();
    bindMenus();
    $(global.document).on('click', '.close-dialog', function (event) {
      event.preventDefault();
      var dialog = $(this).closest('.reveal-modal');
      if (dialog.length && dialog.attr('id')) {
        pageScripts.closeDialog(dialog.attr('id'));
      }
    });
    $(global.document).on('click', '#leavingSettingsDialogApply', function (event) {
      event.preventDefault();
      answerLeaving('apply');
    });
    $(global.document).on('click', '#leavingSettingsDialogCancel', function (event) {
      event.preventDefault();
      answerLeaving('cancel');
    });
    $.ajax({
      url: 'dialogs.html',
      dataType: 'html',
      async: true,
      success: function (markup) {
        $('#dialogArea').empty().append(pageBody(markup));
        setUpDialogs();
      },
      error: function () {
        TrilloAPI.log('error', 'the dialogs could not be loaded');
        setUpDialogs();
      }
    });
  };

  // The chain of pages loaded at start-up, then the user-interface start.
  pageScripts.startUp = function () {
    var strings = localization();
    if (strings) {
      strings.init();
      strings.localizeAll();
    }
    pageScripts.createMenuItem('nodata.html', 'aboutLink', pageScripts.nodataLoaded, function () {
      pageScripts.createMenuItem('support.html', 'supportLink', hookLoader('supportLoaded'), function () {
        pageScripts.createMenuItem('updates.html', 'updatesLink', hookLoader('updatesLoaded'), function () {
          pageScripts.startUserInterface();
        }, null, true);
      }, null, true);
    }, null, true);
  };

  pageScripts.nodataLoaded = function () {};

  pageScripts.startUserInterface = function () {
    global.setTimeout(function () {
      pageScripts.shortenTopBar();
      placeDialogs();
    }, SHORTEN_DELAY_MS);

    var mode = TrilloAPI.configuration.getclientmode();
    pageScripts.state.isMassDfu = !!mode && mode.clientMode === 'massdfu';
    if (pageScripts.state.isMassDfu) {
      $('#settingsMenu').addClass('hidden');
    }

    $('#loading').fadeOut(FADE_MS);
    $('.shell-menus, #content').fadeIn(FADE_MS, placeDialogs);
    TrilloAPI.log('info', 'initializeUI');

    pageScripts.callHook('updates.startDamagedDevicePoll');
    if (pageScripts.devices && typeof pageScripts.devices.onStatus === 'function') {
      TrilloAPI.devices.addEventListener('status', pageScripts.devices.onStatus);
    }

    TrilloAPI.Changes.register('activeDeviceChanged', function () {
      pageScripts.callHook('devices.refreshPrimary');
    });
    TrilloAPI.Changes.register('deviceReconnectRequired', function () {
      EngineAPI.bringtofront();
      $('#reconnectDevice').off('closed.reconnect').one('closed.fndtn.reveal.reconnect', function () {
        TrilloAPI.updates.retry();
      });
      pageScripts.openDialog('reconnectDevice');
    });

    EngineAPI.registerCommand('showUpdatepage', function () {
      $('#updatesLink').trigger('click');
    });
    EngineAPI.registerCommand('showAboutPivra', function () {
      pageScripts.openDialog('aboutDlg');
    });
    EngineAPI.registerCommand('showDeviceAboutWithPid', function (pid) {
      pageScripts.showDeviceAbout(pid);
    });

    TrilloAPI.devices.addEventListener('baseevents', function (reply) {
      if (reply && reply.baseEventReceived) {
        pageScripts.callHook('about.refreshMobileLine');
      }
    });

    var info = TrilloAPI.trillo.info();
    $('#aboutDlgVersionValue').text(info && info.version !== undefined ? String(info.version) : '');
    $('#aboutDlgBuildValue').text(info && info.build !== undefined ? String(info.build) : '');
  };

  // The device with the product id shown on the About page; "0" shows the About page as it is.
  // The tray names the product id as a number; the runtime reads it as hexadecimal text, in the
  // form its device records give it ("0x" and four digits).
  pageScripts.showDeviceAbout = function (pid) {
    var number = pid === undefined || pid === null || pid === '' ? NaN : Number(pid);
    if (!(number > 0 && number <= 0xffff && Math.floor(number) === number)) {
      pageScripts.showAboutPage();
      return;
    }
    var reply = TrilloAPI.devices.getdeviceidfrompidandpath({ pid: '0x' + ('000' + number.toString(16)).slice(-4) });
    var id = reply && reply.id;
    if (id) {
      pageScripts.callHook('devices.selectById', id, true);
    } else {
      pageScripts.showAboutPage();
    }
  };

  $(function () {
    pageScripts.documentReady();
  });
  $(global).on('load', function () {
    global.setTimeout(pageScripts.startUp, START_DELAY_MS);
  });
}(this));
