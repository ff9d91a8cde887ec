// Person labelling in the image viewer: which detection is assigned to which person, and what a
// save must send to turn the saved assignments into the current ones.

export interface FaceInfo {
  id: number;
  face_id: number | null;
  x_start: number;
  y_start: number;
  x_end: number;
  y_end: number;
}

export interface FaceRecord {
  id: number;
  name: string | null;
}

/** Detection id → person id, or null for a detection without a person. */
export type Assignments = ReadonlyMap<number, number | null>;

export function uniqueById<T extends { id: number }>(list: readonly T[] | null | undefined): T[] {
  const seen = new Set<number>();
  const out: T[] = [];
  for (const item of list ?? []) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item);
  }
  return out;
}

export function assignmentsOf(detections: readonly FaceInfo[]): Map<number, number | null> {
  return new Map(detections.map((d) => [d.id, typeof d.face_id === "number" && d.face_id > 0 ? d.face_id : null]));
}

/**
 * The select's value for a detection: a person id assigns it, and first takes that person off
 * every other detection (a person appears once per image); "" or anything else clears it.
 */
export function assign(current: Assignments, detectionId: number, value: string): Map<number, number | null> {
  const person = value === "" ? Number.NaN : Number(value);
  const next = new Map(current);
  if (!Number.isInteger(person) || person <= 0) {
    next.set(detectionId, null);
    return next;
  }
  for (const [id, assigned] of next) {
    if (id !== detectionId && assigned === person) next.set(id, null);
  }
  next.set(detectionId, person);
  return next;
}

export type Pair = [number, number];

export function assignmentChanges(saved: Assignments, current: Assignments): { additions: Pair[]; removals: Pair[] } {
  const additions: Pair[] = [];
  const removals: Pair[] = [];
  const ids = new Set([...saved.keys(), ...current.keys()]);
  for (const id of ids) {
    const before = saved.get(id) ?? null;
    const after = current.get(id) ?? null;
    if (before === after) continue;
    if (before !== null) removals.push([id, before]);
    if (after !== null) additions.push([id, after]);
  }
  return { additions, removals };
}

export function selectedPeople(current: Assignments): number[] {
  return [...new Set([...current.values()].filter((p): p is number => p !== null && p > 0))];
}

/** A detection's box in percent of the picture, each edge kept inside it. */
export function boxPercent(face: FaceInfo): { left: number; top: number; width: number; height: number } {
  const clamp = (v: number) => (Number.isFinite(v) ? Math.min(Math.max(v, 0), 1) : 0);
  const [x0, y0, x1, y1] = [clamp(face.x_start), clamp(face.y_start), clamp(face.x_end), clamp(face.y_end)];
  return { left: x0 * 100, top: y0 * 100, width: Math.max(0, x1 - x0) * 100, height: Math.max(0, y1 - y0) * 100 };
}

/** After a new person was created: the one of that name (case ignored), else the list's first. */
export function createdPerson(people: readonly FaceRecord[], name: string): FaceRecord | undefined {
  const wanted = name.toLowerCase();
  return people.find((p) => (p.name ?? "").toLowerCase() === wanted) ?? people[0];
}
