// The word list screen: tiers with their switches and chips, adding words,
// and the allow list. Each change answers the whole list, which is drawn anew.
import { commandClient } from '../commands.js';
import { errorText } from '../bridge.js';
import { makeElement, onEnter, rerender } from '../dom.js';

export const tierOptions = [
  ['mild', 'Mild'],
  ['strong', 'Strong'],
  ['blasphemy', 'Blasphemy'],
  ['slur', 'Slur'],
];

const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The user's allow entries in character-code order, and the built-in rest.
export function allowLists(view) {
  const mine = [...(view.userAllowed ?? [])].sort(byCodeUnits);
  const own = new Set(mine);
  const builtIn = (view.allowed ?? []).filter((p) => !own.has(p));
  return { mine, builtInText: builtIn.length > 0 ? builtIn.join(', ') : 'None.' };
}

export function chipTitle(word) {
  if (!word.enabled) return 'Count this again';
  return word.custom ? 'Delete this word' : 'Stop counting this';
}

export function wordsView(ctx, client = commandClient) {
  let view = null;
  let addTier = 'strong';
  let showWords = false;

  const toggle = makeElement('button', { class: 'pill', type: 'button', 'aria-pressed': 'false' }, 'Show the words');
  const body = makeElement('div', { class: 'words' });
  const el = makeElement(
    'div',
    { style: 'display:contents' },
    makeElement(
      'div',
      { class: 'view__head' },
      makeElement(
        'div',
        { style: 'display:flex;flex-direction:column;gap:6px;min-width:0' },
        makeElement('span', { class: 'page-title' }, 'Word list'),
        makeElement('p', {}, "What counts, what doesn't, and what it should stop flagging."),
      ),
      toggle,
    ),
    body,
  );

  toggle.addEventListener('click', () => {
    showWords = !showWords;
    toggle.setAttribute('aria-pressed', showWords ? 'true' : 'false');
    toggle.textContent = showWords ? 'Hide the words' : 'Show the words';
    render();
  });

  // Runs one word-list command; its answer becomes the view. Resolves true on success.
  async function change(call) {
    try {
      view = await call();
    } catch (err) {
      ctx.toast(errorText(err));
      return false;
    }
    render();
    return true;
  }

  function tierSection(tier) {
    const sw = makeElement('button', {
      class: 'switch',
      type: 'button',
      role: 'switch',
      'aria-checked': tier.enabled ? 'true' : 'false',
      'aria-label': tier.label,
    });
    sw.addEventListener('click', () => change(() => client.setTierEnabled(tier.tier, !tier.enabled)));
    const section = makeElement(
      'section',
      { class: 'tier' },
      makeElement('div', { class: 'tier__head' }, makeElement('h3', {}, tier.label), makeElement('p', {}, tier.blurb), sw),
    );
    if (!tier.enabled) section.append(makeElement('p', { class: 'note' }, 'Switched off — nothing in here will beep.'));
    if (tier.words.length === 0) {
      section.append(makeElement('span', { class: 'empty' }, 'Nothing in here yet. Add one below.'));
      return section;
    }
    const grid = makeElement('div', { class: 'tier__grid' });
    for (const word of tier.words) {
      const x = makeElement('button', { class: 'chip__x', type: 'button', title: chipTitle(word) }, word.enabled ? '×' : '+');
      x.addEventListener('click', () => change(() => client.setWordEnabled(word.phrase, !word.enabled)));
      grid.append(
        makeElement(
          'div',
          { class: 'chip', 'data-off': word.enabled ? 'false' : 'true' },
          showWords ? makeElement('span', { class: 'chip__plain' }, word.phrase) : makeElement('span', { class: 'tile' }, word.censored),
          x,
        ),
      );
    }
    section.append(grid);
    return section;
  }

  function addSection() {
    const field = makeElement('input', { type: 'text', placeholder: 'Add a word or phrase', maxlength: 40, 'aria-label': 'Word to add' });
    const select = makeElement(
      'select',
      { 'aria-label': 'Which tier' },
      ...tierOptions.map(([value, label]) => makeElement('option', { value }, label)),
    );
    select.value = addTier;
    select.addEventListener('change', () => {
      addTier = select.value;
    });
    const add = makeElement('button', { class: 'btn btn--small btn--primary', type: 'button' }, 'Add');
    const submit = async () => {
      const phrase = field.value.trim();
      if (!phrase) return;
      if (await change(() => client.addWord(phrase, addTier))) {
        body.querySelector('input[aria-label="Word to add"]')?.focus();
      }
    };
    add.addEventListener('click', submit);
    onEnter(field, submit);
    return makeElement(
      'section',
      { class: 'tier' },
      makeElement('div', { class: 'tier__head' }, makeElement('h3', {}, 'Add your own')),
      makeElement('p', { class: 'note' }, 'Whatever you actually say. Single words also catch the longer versions built on them.'),
      makeElement('div', { class: 'adder' }, field, select, add),
    );
  }

  function allowSection() {
    const { mine, builtInText } = allowLists(view);
    const allowed = makeElement('div', { class: 'allowed' });
    if (mine.length === 0) allowed.append(makeElement('span', { class: 'empty' }, "You haven't added any yet."));
    for (const phrase of mine) {
      const x = makeElement('button', { class: 'chip__x', type: 'button', title: 'Count this again' }, '×');
      x.addEventListener('click', () => change(() => client.unallowWord(phrase)));
      allowed.append(makeElement('div', { class: 'chip' }, phrase, x));
    }
    const field = makeElement('input', { type: 'text', placeholder: 'Add a word to ignore', maxlength: 40, 'aria-label': 'Word to ignore' });
    const ignore = makeElement('button', { class: 'btn btn--small', type: 'button' }, 'Ignore it');
    const submit = () => {
      const phrase = field.value.trim();
      if (!phrase) return;
      change(() => client.allowWord(phrase));
    };
    ignore.addEventListener('click', submit);
    onEnter(field, submit);
    return makeElement(
      'section',
      { class: 'tier' },
      makeElement('div', { class: 'tier__head' }, makeElement('h3', {}, 'Never count these')),
      makeElement(
        'p',
        { class: 'note' },
        'Innocent words that contain a rude one — "classic", "assassin", "shift". Tapping "Not a swear" on a slip adds to this list.',
      ),
      makeElement('span', { class: 'eyebrow' }, 'Yours'),
      allowed,
      makeElement('div', { class: 'adder' }, field, ignore),
      makeElement(
        'details',
        {},
        makeElement('summary', { style: 'cursor:pointer;font-size:13px' }, 'See the built-in list'),
        makeElement('p', { class: 'note', style: 'margin-top:10px' }, builtInText),
      ),
    );
  }

  function render() {
    rerender(body, () => {
      if (!view) {
        body.append(makeElement('p', { class: 'note' }, 'Reading the word list…'));
        return;
      }
      for (const tier of view.tiers) body.append(tierSection(tier));
      body.append(addSection(), allowSection());
    });
  }

  return {
    el,
    async mounted() {
      render();
      try {
        view = await client.wordList();
      } catch (err) {
        ctx.toast(errorText(err));
      }
      render();
    },
  };
}
