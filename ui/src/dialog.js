// Questions drawn in the page: a yes/no confirmation and a one-line text
// prompt. Each resolves only when the user answers, so nothing is sent before.
import { makeElement } from './dom.js';

function openDialog(doc, build) {
  return new Promise((resolve) => {
    doc.querySelector('.dialog-backdrop')?.__vxCancel?.();
    const backdrop = makeElement('div', { class: 'dialog-backdrop' });
    const box = makeElement('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true' });
    backdrop.append(box);
    const previous = doc.activeElement;
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      backdrop.remove();
      doc.removeEventListener('keydown', onKey, true);
      if (previous && typeof previous.focus === 'function' && doc.contains(previous)) previous.focus();
      resolve(value);
    };
    const { focus, accept, cancel } = build(box, finish);
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(cancel());
      } else if (event.key === 'Enter' && !(event.target instanceof HTMLButtonElement)) {
        event.preventDefault();
        finish(accept());
      }
    };
    backdrop.__vxCancel = () => finish(cancel());
    backdrop.addEventListener('mousedown', (event) => {
      if (event.target === backdrop) finish(cancel());
    });
    doc.addEventListener('keydown', onKey, true);
    doc.body.append(backdrop);
    focus.focus();
  });
}

export function confirmDialog(question, { yes = 'Delete', no = 'Cancel', doc = document } = {}) {
  return openDialog(doc, (box, finish) => {
    const noButton = makeElement('button', { class: 'btn btn--small dialog__no', type: 'button' }, no);
    const yesButton = makeElement('button', { class: 'btn btn--small danger dialog__yes', type: 'button' }, yes);
    noButton.addEventListener('click', () => finish(false));
    yesButton.addEventListener('click', () => finish(true));
    box.append(
      makeElement('p', { class: 'dialog__text' }, question),
      makeElement('div', { class: 'dialog__buttons' }, noButton, yesButton),
    );
    // The safe answer has the focus, so a stray Enter does not delete.
    return { focus: noButton, accept: () => false, cancel: () => false };
  });
}

export function promptDialog(question, value = '', { ok = 'Save', cancel = 'Cancel', maxLength, doc = document } = {}) {
  return openDialog(doc, (box, finish) => {
    const input = makeElement('input', { type: 'text', class: 'dialog__input', maxlength: maxLength, 'aria-label': question });
    input.value = value;
    const cancelButton = makeElement('button', { class: 'btn btn--small dialog__no', type: 'button' }, cancel);
    const okButton = makeElement('button', { class: 'btn btn--small btn--primary dialog__yes', type: 'button' }, ok);
    cancelButton.addEventListener('click', () => finish(null));
    okButton.addEventListener('click', () => finish(input.value));
    box.append(
      makeElement('p', { class: 'dialog__text' }, question),
      input,
      makeElement('div', { class: 'dialog__buttons' }, cancelButton, okButton),
    );
    queueMicrotask(() => input.select());
    return { focus: input, accept: () => input.value, cancel: () => null };
  });
}
