/**
 * Marks an English text as a translation key where it is written down in a table, to be passed
 * through `t` later. The dictionary check finds keys by this marker and by the calls of `t`.
 */
export function tx<T extends string>(text: T): T {
  return text;
}
