// The launcher's page script. It keeps a handful of state variables and shows
// what the back end answers; every action is one command of the shell bridge.
// Every text from the back end, the devlog feed or the player is set as plain
// text (textContent, value, title), never as markup.
'use strict';

// ---- bridge ---------------------------------------------------------------

// The shell injects window.__ZB__ before this script runs. A missing bridge
// turns into rejected calls instead of a script that stops half way.
function invoke(cmd, args) {
  try {
    return Promise.resolve(window.__ZB__.invoke(cmd, args === undefined ? {} : args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function listen(event, handler) {
  try {
    window.__ZB__.listen(event, handler);
  } catch (e) {
    console.warn('could not listen to', event, e);
  }
}

// The shell keeps the end of a run or uninstall, also one this page was
// answered, for the page loaded after this one (its web process may end
// while the end shows), until this page says it has shown it: once the
// player moves on to the next action.
function leaveRunEnd() {
  try {
    window.__ZB__.shown();
  } catch (e) {
    console.warn('could not let go of the run\'s end', e);
  }
}

// ---- constants ------------------------------------------------------------

const SITE = 'https://zembrithal.com/en';

const LINKS = Object.freeze({
  website: SITE + '/',
  devlog: SITE + '/devlog',
  community: SITE + '/community',
  register: SITE + '/register',
  account: SITE + '/account',
  forgotPassword: SITE + '/forgot-password',
});

const PHASES = Object.freeze({
  scanning: 'Checking files',
  downloading: 'Downloading',
  building: 'Installing',
  finalizing: 'Finishing',
});

const PROVIDERS = Object.freeze({
  discord: 'Discord',
  steam: 'Steam',
});

// After a forced-update exit: how often and how long the page waits for the
// new build to reach the release channel.
const RECHECK_ATTEMPTS = 20;
const RECHECK_MS = 30000;

// While a run that this page did not start is under way (the page was
// loaded again during it), the page asks the back end now and then whether
// it has ended, in case the run's own answer does not reach it.
const OUTSIDE_RUN_POLL_MS = 2000;

// ---- state ----------------------------------------------------------------

let settings = null;
let status = null;
let account = null;
let patching = false;
let running = false;
let newsLoaded = false;
let samples = [];
let oauthAttempt = 0;

// Counts the game's exits, so that a game that ends before the reply of
// `play` arrives does not leave the page thinking it still runs.
let gameExits = 0;
// Raised by every status check, so that a slow answer cannot overwrite a
// newer one.
let statusCheck = 0;
// Raised whenever this page itself starts a run or an uninstall.
let ownRuns = 0;
// A run or uninstall was under way when this page started; the page that
// started it is gone, and the shell hands its answer on to this one.
let outsideRun = false;
// Until start() has the back end's snapshot, answers of an earlier page's
// runs wait here: only then does the page know what it shows.
let overviewRead = false;
const earlyAnswers = [];
// The launcher update on offer, and whether its install was refused while a
// run held the update slot (it is offered again when that run ends).
let launcherUpdate = null;
let launcherUpdateWaits = false;
let updateChecked = false;
// Until the first status check has ended the game view keeps the states of
// the markup ("Checking…").
let statusShown = false;

// ---- elements -------------------------------------------------------------

const byId = (id) => document.getElementById(id);

const el = {
  updateBanner: byId('update-banner'),
  updateText: byId('update-text'),
  updateLauncher: byId('update-launcher'),
  updateDetails: byId('update-details'),
  updateReason: byId('update-reason'),
  loginView: byId('login-view'),
  gameView: byId('game-view'),
  loginProgress: byId('login-progress'),
  loginBack: byId('login-back'),
  loginForm: byId('login-form'),
  email: byId('email'),
  password: byId('password'),
  remember: byId('remember'),
  loginButton: byId('login-button'),
  loginError: byId('login-error'),
  oauthWait: byId('oauth-wait'),
  oauthProvider: byId('oauth-provider'),
  oauthCancel: byId('oauth-cancel'),
  oauthError: byId('oauth-error'),
  signupForm: byId('signup-form'),
  signupIntro: byId('signup-intro'),
  signupEmail: byId('signup-email'),
  signupPassword: byId('signup-password'),
  signupConfirm: byId('signup-confirm'),
  signupButton: byId('signup-button'),
  signupError: byId('signup-error'),
  signupTaken: byId('signup-taken'),
  signupSignIn: byId('signup-sign-in'),
  signupCancel: byId('signup-cancel'),
  accountEmail: byId('account-email'),
  settingsButton: byId('settings-button'),
  logout: byId('logout'),
  signIn: byId('sign-in'),
  statusLine: byId('status-line'),
  resultLine: byId('result-line'),
  newsList: byId('news-list'),
  newsStatus: byId('news-status'),
  progress: byId('progress'),
  progressFill: byId('progress-fill'),
  progressText: byId('progress-text'),
  gameError: byId('game-error'),
  verify: byId('verify'),
  cancel: byId('cancel'),
  primary: byId('primary'),
  installDialog: byId('install-dialog'),
  installForm: byId('install-form'),
  installTarget: byId('install-target'),
  installBrowse: byId('install-browse'),
  installError: byId('install-error'),
  installCancel: byId('install-cancel'),
  settingsDialog: byId('settings'),
  settingsForm: byId('settings-form'),
  installDir: byId('install-dir'),
  settingsBrowse: byId('settings-browse'),
  channel: byId('channel'),
  uninstallGame: byId('uninstall-game'),
  uninstallLauncher: byId('uninstall-launcher'),
  settingsError: byId('settings-error'),
  launcherVersion: byId('launcher-version'),
  settingsClose: byId('settings-close'),
  uninstallDialog: byId('uninstall-dialog'),
  uninstallForm: byId('uninstall-form'),
  uninstallFolders: byId('uninstall-folders'),
  uninstallMore: byId('uninstall-more'),
  uninstallError: byId('uninstall-error'),
  uninstallCancel: byId('uninstall-cancel'),
  uninstallConfirm: byId('uninstall-confirm'),
};

// ---- helpers --------------------------------------------------------------

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function setText(element, text) {
  element.textContent = text;
}

// The text shown for an error: its message, or the error itself as text
// (the shell rejects some calls with plain text).
function message(e) {
  if (e !== null && typeof e === 'object' && e.message !== undefined && e.message !== null && String(e.message) !== '') {
    return String(e.message);
  }
  return String(e);
}

function errorCode(e) {
  return e !== null && typeof e === 'object' && typeof e.code === 'string' ? e.code : null;
}

function providerName(slug) {
  return own(PROVIDERS, slug) ? PROVIDERS[slug] : String(slug);
}

function openDialog(dialog) {
  if (!dialog.open) dialog.showModal();
}

function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

function submitButton(form) {
  return form.querySelector('button[type="submit"]');
}

// ---- formatting -----------------------------------------------------------

function size(bytes) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${(Math.round(value * 10) / 10).toFixed(1)} ${units[unit]}`;
}

function duration(seconds) {
  if (!(seconds >= 60)) return 'under a minute';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// The average speed over about the last five seconds of the download phase.
function speedAndTimeLeft(p) {
  if (p.phase !== 'downloading') {
    samples = [];
    return '';
  }
  const now = performance.now();
  const done = Number(p.done);
  samples.push({ time: now, done });
  while (samples.length > 2 && now - samples[0].time > 5000) samples.shift();
  const oldest = samples[0];
  const elapsed = now - oldest.time;
  const speed = ((done - oldest.done) * 1000) / elapsed;
  if (elapsed < 1500 || !(speed > 0)) return '';
  return ` · ${size(speed)}/s · ${duration((Number(p.total) - done) / speed)} left`;
}

// ---- views ----------------------------------------------------------------

function show(view) {
  el.loginView.hidden = view !== 'login';
  el.gameView.hidden = view !== 'game';
}

function fillSettings(saved) {
  settings = saved;
  el.installDir.value = saved.install_dir;
  el.channel.value = saved.channel;
}

// Every run and uninstall ends here, whoever started it.
function endRun() {
  patching = false;
  if (launcherUpdateWaits) {
    launcherUpdateWaits = false;
    offerLauncherUpdate();
  }
}

function primaryState() {
  if (running) return ['Running', false];
  if (patching) return ['Updating…', false];
  if (status === null) return ['Retry', true];
  if (status.state === 'up_to_date' && account === null) return ['Sign in to play', true];
  if (status.state === 'not_installed') return ['Install', true];
  if (status.state === 'up_to_date') return ['Play', true];
  return ['Update', true];
}

function render() {
  const signedIn = account !== null;
  el.accountEmail.hidden = !signedIn;
  el.logout.hidden = !signedIn;
  el.signIn.hidden = signedIn;
  el.loginProgress.hidden = !patching;
  el.progress.hidden = !patching;
  el.cancel.hidden = !patching;
  el.verify.hidden = patching;
  el.verify.disabled = running || status === null || status.state === 'not_installed';
  el.settingsBrowse.disabled = patching;
  el.uninstallGame.disabled = patching || running;
  el.uninstallLauncher.disabled = patching || running;
  const [label, enabled] = primaryState();
  setText(el.primary, label);
  el.primary.disabled = !enabled;
}

function statusSentence(s) {
  const latest = s.latest.version;
  switch (s.state) {
    case 'not_installed':
      return `Version ${latest} is ready to install.`;
    case 'up_to_date':
      return `Version ${s.installed} is up to date.`;
    default:
      return `Update available: ${s.installed} → ${latest}.`;
  }
}

async function refreshStatus() {
  const check = ++statusCheck;
  setText(el.statusLine, 'Checking for updates…');
  let reply = null;
  let failure = null;
  try {
    reply = await invoke('game_status');
    // A malformed reply is a failure too, not a half-drawn view.
    statusSentence(reply);
  } catch (e) {
    failure = e;
  }
  if (check !== statusCheck) return;  // a newer check decides
  statusShown = true;
  if (failure === null) {
    status = reply;
    setText(el.statusLine, statusSentence(reply));
  } else {
    status = null;
    setText(el.statusLine, `Could not check for updates: ${message(failure)}`);
  }
  render();
}

async function enterGame(signedIn) {
  account = signedIn === undefined ? null : signedIn;
  setText(el.accountEmail, account !== null ? account.email : '');
  // The top bar follows a new sign-in at once, not only after the check.
  if (statusShown) render();
  show('game');
  loadNews();
  await refreshStatus();
}

// ---- patch runs and Play --------------------------------------------------

async function runPatch(verify) {
  leaveRunEnd();
  ownRuns += 1;
  outsideRun = false;
  patching = true;
  samples = [];
  setText(el.gameError, '');
  setText(el.resultLine, '');
  el.progressFill.style.width = '0';
  setText(el.progressText, 'Starting…');
  render();
  try {
    showPatchSummary(await invoke('patch', { verify }));
  } catch (e) {
    showPatchFailure(e);
  }
  endRun();
  await refreshStatus();
}

function showPatchSummary(s) {
  if (s.files_rebuilt === 0) {
    setText(el.resultLine, `All ${s.files_checked} files are correct.`);
  } else {
    setText(el.resultLine,
      `${s.files_rebuilt} of ${s.files_checked} files updated: ` +
      `${size(s.bytes_downloaded)} downloaded, ${size(s.bytes_reused)} reused.`);
  }
}

function showPatchFailure(e) {
  setText(el.gameError, errorCode(e) === 'cancelled' ? 'Cancelled. Downloaded data is kept.' : message(e));
}

async function play() {
  leaveRunEnd();
  el.primary.disabled = true;
  setText(el.gameError, '');
  setText(el.resultLine, '');
  const exitsBefore = gameExits;
  try {
    await invoke('play');
    // The game may already have ended, its exit arriving first.
    if (gameExits === exitsBefore) running = true;
  } catch (e) {
    const code = errorCode(e);
    if (code === 'unauthenticated' || code === 'invalid_refresh_token') {
      account = null;
      setText(el.accountEmail, '');
      askSignIn('Your session expired. Please sign in again.');
    } else {
      setText(el.gameError, message(e));
      if (code === 'update_required') await refreshStatus();
    }
  }
  render();
}

// A run that was under way when the page started: only the back end knows
// when it ends. Its answer, which the shell hands on, says how; should it
// not come, the back end's update slot tells at least that it has ended.
async function followOutsideRun() {
  const runsBefore = ownRuns;
  while (patching && outsideRun && ownRuns === runsBefore) {
    await sleep(OUTSIDE_RUN_POLL_MS);
    let snapshot;
    try {
      snapshot = await invoke('overview');
    } catch (e) {
      console.warn('overview', e);
      continue;
    }
    if (ownRuns !== runsBefore || !outsideRun || !patching) return;
    if (snapshot.patching !== true) {
      // The answer may still be on its way; it is shown when it comes.
      endRun();
      await refreshStatus();
      return;
    }
  }
}

// The answer to a call of an earlier page of this window. Only the ends of
// runs and uninstalls matter here, and they wait until start() has read the
// back end's state.
function onEarlierAnswer(answer) {
  if (answer === null || typeof answer !== 'object') return;
  if (answer.cmd !== 'patch' && answer.cmd !== 'uninstall_game') return;
  if (!overviewRead) {
    earlyAnswers.push(answer);
    return;
  }
  showEarlierRun(answer);
}

// How a run of an earlier page ended, shown as that page would have shown
// it, whether it ended before this page started or while it ran. A run this
// page started itself has its own answer, which comes after.
async function showEarlierRun(answer) {
  if (ownRuns > 0) return;
  outsideRun = false;
  endRun();
  const failed = own(answer, 'error');
  if (answer.cmd === 'patch') {
    if (failed) showPatchFailure(answer.error);
    else showPatchSummary(answer.reply);
  } else {
    setText(el.gameError, failed ? message(answer.error) : '');
    if (!failed) setText(el.resultLine, uninstallSentence(answer.reply));
    await rereadSettings();
  }
  await refreshStatus();
}

// ---- progress and game exit -----------------------------------------------

function onProgress(p) {
  const done = Number(p.done);
  const total = Number(p.total);
  const percent = total > 0 ? (100 * done) / total : 100;
  el.progressFill.style.width = `${percent}%`;
  const label = own(PHASES, p.phase) ? PHASES[p.phase] : String(p.phase);
  const sentence = total > 0
    ? `${label}: ${size(done)} of ${size(total)}${speedAndTimeLeft(p)}`
    : `${label}…`;
  setText(el.progressText, sentence);
  setText(el.loginProgress, sentence);
}

function onGameExited(exit) {
  gameExits += 1;
  running = false;
  render();
  if (exit !== null && typeof exit === 'object' && exit.update_required === true) {
    updateAfterGame();
  } else {
    refreshStatus();
  }
}

async function updateAfterGame() {
  setText(el.gameError, '');
  for (let attempt = 0; attempt < RECHECK_ATTEMPTS; attempt += 1) {
    await refreshStatus();
    if (patching || running) return;
    if (status !== null && status.state === 'update_available') {
      // The run clears the result line as it starts; the note goes in after.
      const run = runPatch(false);
      setText(el.resultLine, 'A new version is out. Updating…');
      await run;
      return;
    }
    setText(el.resultLine, 'A new version is on its way. It downloads as soon as it is published.');
    await sleep(RECHECK_MS);
  }
  setText(el.resultLine, 'The update is not published yet. Try Play again in a few minutes.');
}

// ---- devlog, links and launcher update ------------------------------------

function textSpan(className, text) {
  const span = document.createElement('span');
  if (className !== '') span.className = className;
  span.textContent = text;
  return span;
}

function postItem(post) {
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'post';
  button.title = post.url;
  const meta = document.createElement('span');
  meta.className = 'post-meta';
  const time = document.createElement('time');
  time.textContent = post.date;
  meta.append(textSpan('', post.tag), time);
  button.append(meta, textSpan('post-title', post.title), textSpan('post-excerpt', post.excerpt));
  button.addEventListener('click', () => openLink(post.url));
  item.append(button);
  return item;
}

async function loadNews() {
  if (newsLoaded) return;
  try {
    const posts = await invoke('news');
    el.newsList.replaceChildren(...posts.map(postItem));
    setText(el.newsStatus, posts.length > 0 ? '' : 'No posts yet.');
    newsLoaded = true;
  } catch (e) {
    setText(el.newsStatus, 'The devlog could not be loaded right now.');
    console.warn('news', e);
  }
}

// The error line of what the player sees now: the game view's, or that of
// the sign-in view's panel on show (each panel hides the others' lines).
function visibleErrorLine() {
  if (el.loginView.hidden) return el.gameError;
  if (!el.signupForm.hidden) return el.signupError;
  if (!el.oauthWait.hidden) return el.oauthError;
  return el.loginError;
}

// A browser that cannot be opened is said where the player is when the
// opener gives up; a link outside the website is only logged.
function openLink(url) {
  invoke('open_link', { url }).catch((e) => {
    console.warn(`could not open ${url}`, e);
    if (errorCode(e) !== 'open_failed') return;
    setText(visibleErrorLine(), message(e));
  });
}

// The banner is one line: a failure's reason, which may name an address
// and curl's words, is cut there and shown whole behind "Details".
function showUpdateReason(reason) {
  setText(el.updateReason, reason === null ? '' : reason);
  el.updateDetails.open = false;
  el.updateDetails.hidden = reason === null;
}

function offerLauncherUpdate() {
  setText(el.updateText, `Launcher ${launcherUpdate.version} is available.`);
  showUpdateReason(null);
  el.updateLauncher.disabled = false;
}

async function checkLauncherUpdate() {
  if (updateChecked) return;
  updateChecked = true;
  try {
    const update = await invoke('check_launcher_update');
    if (update === null || typeof update !== 'object') return;
    launcherUpdate = update;
    offerLauncherUpdate();
    el.updateBanner.hidden = false;
  } catch (e) {
    console.warn('launcher update check failed', e);
  }
}

async function installLauncherUpdate() {
  el.updateLauncher.disabled = true;
  launcherUpdateWaits = false;
  setText(el.updateText, 'Downloading the launcher update…');
  showUpdateReason(null);
  try {
    // On success the installer starts and the launcher ends.
    await invoke('install_launcher_update');
  } catch (e) {
    setText(el.updateText, `Launcher update failed: ${message(e)}`);
    showUpdateReason(message(e));
    el.updateLauncher.disabled = false;
    // Refused while a run holds the update slot: offered again once it ends.
    launcherUpdateWaits = errorCode(e) === 'busy';
  }
}

// ---- sign-in and sign-up --------------------------------------------------

function authPanel(panel) {
  el.loginForm.hidden = panel !== 'login';
  el.oauthWait.hidden = panel !== 'wait';
  el.signupForm.hidden = panel !== 'signup';
}

function showLogin() {
  setText(el.loginError, '');
  (el.email.value !== '' ? el.password : el.email).focus();
}

function askSignIn(error) {
  show('login');
  showLogin();
  setText(el.loginError, error === undefined || error === null ? '' : error);
}

function clearSignupPasswords() {
  el.signupPassword.value = '';
  el.signupConfirm.value = '';
}

async function signInWithPassword(event) {
  event.preventDefault();
  el.loginButton.disabled = true;
  setText(el.loginError, '');
  try {
    const signedIn = await invoke('login', {
      email: el.email.value,
      password: el.password.value,
      remember: el.remember.checked,
    });
    el.password.value = '';
    await enterGame(signedIn);
  } catch (e) {
    setText(el.loginError, message(e));
  } finally {
    el.loginButton.disabled = false;
  }
}

async function continueWith(provider) {
  oauthAttempt += 1;
  const attempt = oauthAttempt;
  setText(el.loginError, '');
  setText(el.oauthError, '');
  setText(el.oauthProvider, providerName(provider));
  authPanel('wait');
  el.oauthCancel.focus();
  let reply;
  try {
    reply = await invoke('oauth_login', { provider, remember: el.remember.checked });
  } catch (e) {
    if (attempt !== oauthAttempt) return;  // a newer attempt took over
    authPanel('login');
    setText(el.loginError, message(e));
    return;
  }
  if (attempt !== oauthAttempt) return;
  if (reply !== null && typeof reply === 'object' && reply.status === 'signup') {
    showSignup(provider, reply);
    return;
  }
  authPanel('login');
  await enterGame(reply !== null && typeof reply === 'object' ? reply.account : null);
}

function showSignup(provider, preview) {
  const name = providerName(provider);
  const displayName = preview.display_name;
  const who = typeof displayName === 'string' && displayName !== '' ? `${name} (${displayName})` : name;
  setText(el.signupIntro,
    `No Zembrithal account uses this ${who} yet. Choose an email and a password for your new account; ` +
    `after that you can sign in with either of them or with ${name}.`);
  const suggested = preview.suggested_email;
  el.signupEmail.value = typeof suggested === 'string' ? suggested : '';
  clearSignupPasswords();
  setText(el.signupError, '');
  el.signupTaken.hidden = true;
  authPanel('signup');
  (el.signupEmail.value !== '' ? el.signupPassword : el.signupEmail).focus();
}

async function createAccount(event) {
  event.preventDefault();
  setText(el.signupError, '');
  el.signupTaken.hidden = true;
  if (el.signupPassword.value !== el.signupConfirm.value) {
    setText(el.signupError, "The passwords don't match.");
    el.signupConfirm.focus();
    return;
  }
  el.signupButton.disabled = true;
  try {
    const created = await invoke('oauth_signup', {
      email: el.signupEmail.value,
      password: el.signupPassword.value,
      remember: el.remember.checked,
    });
    clearSignupPasswords();
    authPanel('login');
    el.email.value = created.email;
    await enterGame(created);
  } catch (e) {
    const code = errorCode(e);
    if (code === 'signup_expired' || code === 'identity_taken') {
      leaveSignup(message(e));
    } else {
      setText(el.signupError, message(e));
      el.signupTaken.hidden = code !== 'email_in_use';
    }
  } finally {
    el.signupButton.disabled = false;
  }
}

function leaveSignup(error, email) {
  invoke('cancel_signup').catch((e) => console.warn('cancel_signup', e));
  clearSignupPasswords();
  authPanel('login');
  if (typeof email === 'string' && email !== '') el.email.value = email;
  showLogin();
  setText(el.loginError, error === undefined || error === null ? '' : error);
}

async function signOut() {
  try {
    await invoke('logout');
  } catch (e) {
    console.warn('logout', e);
  }
  account = null;
  setText(el.accountEmail, '');
  render();
}

// ---- dialogs --------------------------------------------------------------

function askInstallFolder() {
  el.installTarget.value = settings.install_dir;
  setText(el.installError, '');
  openDialog(el.installDialog);
}

async function browse(field) {
  try {
    const folder = await invoke('pick_install_dir', { current: field.value });
    if (typeof folder === 'string' && folder !== '') field.value = folder;
  } catch (e) {
    console.warn('folder picker', e);
  }
}

async function installHere(event) {
  event.preventDefault();
  const submit = submitButton(el.installForm);
  submit.disabled = true;
  setText(el.installError, '');
  let saved;
  try {
    saved = await invoke('save_settings', { installDir: el.installTarget.value, channel: settings.channel });
  } catch (e) {
    setText(el.installError, message(e));
    return;
  } finally {
    submit.disabled = false;
  }
  fillSettings(saved);
  closeDialog(el.installDialog);
  await refreshStatus();
  if (status === null) return;
  if (status.state === 'up_to_date') {
    setText(el.resultLine, 'Zembrithal is already installed in this folder.');
    return;
  }
  await runPatch(false);
}

function openSettings() {
  fillSettings(settings);
  setText(el.settingsError, '');
  openDialog(el.settingsDialog);
}

async function saveSettings(event) {
  event.preventDefault();
  const submit = submitButton(el.settingsForm);
  submit.disabled = true;
  setText(el.settingsError, '');
  let saved;
  try {
    saved = await invoke('save_settings', { installDir: el.installDir.value, channel: el.channel.value });
  } catch (e) {
    setText(el.settingsError, message(e));
    return;
  } finally {
    submit.disabled = false;
  }
  fillSettings(saved);
  closeDialog(el.settingsDialog);
  await refreshStatus();
}

// The back end sends the first few earlier folders and the count of all of
// them; the rest is said as a number, which a list of any length cannot slow.
function askUninstallGame() {
  const listed = Array.isArray(settings.previous_install_dirs) ? settings.previous_install_dirs : [];
  const folders = [settings.install_dir, ...listed];
  el.uninstallFolders.replaceChildren(...folders.map((folder) => {
    const item = document.createElement('li');
    item.textContent = folder;
    return item;
  }));
  const count = Number(settings.previous_install_dir_count);
  const more = Number.isInteger(count) && count > listed.length ? count - listed.length : 0;
  setText(el.uninstallMore, more === 0 ? ''
    : `…and ${more.toLocaleString('en')} more earlier install ${more === 1 ? 'folder' : 'folders'}.`);
  setText(el.uninstallError, '');
  el.uninstallConfirm.disabled = false;
  closeDialog(el.settingsDialog);
  openDialog(el.uninstallDialog);
  el.uninstallCancel.focus();
}

function uninstallSentence(summary) {
  let text = summary.files_removed > 0
    ? `The game was uninstalled (${summary.files_removed} files deleted).`
    : 'No game files were found.';
  const kept = Array.isArray(summary.kept_folders) ? summary.kept_folders : [];
  if (kept.length > 0) {
    text += ` Files the game created itself, such as settings and logs, are still in ${kept.join(', ')}.`;
  }
  return text;
}

async function uninstallGame(event) {
  event.preventDefault();
  el.uninstallConfirm.disabled = true;
  setText(el.uninstallError, '');
  leaveRunEnd();
  ownRuns += 1;
  outsideRun = false;
  patching = true;
  render();
  try {
    const summary = await invoke('uninstall_game');
    const text = uninstallSentence(summary);
    closeDialog(el.uninstallDialog);
    setText(el.gameError, '');
    setText(el.resultLine, text);
  } catch (e) {
    setText(el.uninstallError, message(e));
    el.uninstallConfirm.disabled = false;
  }
  endRun();
  await rereadSettings();
  await refreshStatus();
}

// An uninstall forgets the folders it cleared.
async function rereadSettings() {
  try {
    const snapshot = await invoke('overview');
    fillSettings(snapshot.settings);
  } catch (e) {
    console.warn('overview', e);
  }
}

async function uninstallLauncher() {
  setText(el.settingsError, '');
  try {
    // On success the uninstaller starts and the launcher ends.
    await invoke('uninstall_launcher');
  } catch (e) {
    setText(el.settingsError, message(e));
  }
}

// ---- start-up -------------------------------------------------------------

async function start() {
  let snapshot;
  try {
    snapshot = await invoke('overview');
  } catch (e) {
    console.warn('overview', e);
    return;
  }
  fillSettings(snapshot.settings);
  setText(el.launcherVersion, snapshot.launcher_version);
  running = snapshot.game_running === true;
  patching = snapshot.patching === true;
  outsideRun = patching;
  overviewRead = true;
  for (const answer of earlyAnswers.splice(0)) showEarlierRun(answer);
  if (typeof snapshot.remembered_email === 'string' && snapshot.remembered_email !== '') {
    el.email.value = snapshot.remembered_email;
  }
  let signedIn = snapshot.account === undefined ? null : snapshot.account;
  let note = null;
  if (signedIn === null) {
    try {
      signedIn = await invoke('restore_session');
    } catch (e) {
      note = `Could not restore your session: ${message(e)}`;
      signedIn = null;
    }
  }
  await enterGame(signedIn);
  if (note !== null) setText(el.gameError, note);
  if (patching) followOutsideRun();
  checkLauncherUpdate();
}

function onPrimary() {
  if (running || patching) return;
  if (status === null) {
    refreshStatus();
  } else if (status.state === 'up_to_date') {
    if (account !== null) play();
    else askSignIn();
  } else if (status.state === 'not_installed') {
    askInstallFolder();
  } else {
    runPatch(false);
  }
}

// Website links: the nearest element with data-link, so that a click on a
// button's inner arrow counts too.
document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('[data-link]') : null;
  if (target === null) return;
  const key = target.getAttribute('data-link');
  openLink(own(LINKS, key) ? LINKS[key] : undefined);
});

el.updateLauncher.addEventListener('click', installLauncherUpdate);

el.primary.addEventListener('click', onPrimary);
el.verify.addEventListener('click', () => runPatch(true));
el.cancel.addEventListener('click', () => {
  invoke('cancel_patch').catch(() => {});
});

el.loginForm.addEventListener('submit', signInWithPassword);
for (const button of document.querySelectorAll('[data-provider]')) {
  button.addEventListener('click', () => continueWith(button.getAttribute('data-provider')));
}
el.oauthCancel.addEventListener('click', () => {
  invoke('cancel_oauth').catch(() => {});
});
el.signupForm.addEventListener('submit', createAccount);
el.signupSignIn.addEventListener('click', () => leaveSignup(null, el.signupEmail.value.trim()));
el.signupCancel.addEventListener('click', () => leaveSignup(null, null));
el.logout.addEventListener('click', signOut);
el.signIn.addEventListener('click', () => askSignIn());
el.loginBack.addEventListener('click', () => show('game'));

el.installBrowse.addEventListener('click', () => browse(el.installTarget));
el.installCancel.addEventListener('click', () => closeDialog(el.installDialog));
el.installForm.addEventListener('submit', installHere);
el.settingsButton.addEventListener('click', openSettings);
el.settingsClose.addEventListener('click', () => closeDialog(el.settingsDialog));
el.settingsBrowse.addEventListener('click', () => browse(el.installDir));
el.settingsForm.addEventListener('submit', saveSettings);
el.uninstallGame.addEventListener('click', askUninstallGame);
el.uninstallCancel.addEventListener('click', () => closeDialog(el.uninstallDialog));
el.uninstallForm.addEventListener('submit', uninstallGame);
el.uninstallLauncher.addEventListener('click', uninstallLauncher);

listen('patch-progress', (event) => onProgress(event.payload));
listen('game-exited', (event) => onGameExited(event.payload));
listen('earlier-page-answer', (event) => onEarlierAnswer(event.payload));

start();
