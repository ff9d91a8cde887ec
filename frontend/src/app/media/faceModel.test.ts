import { describe, expect, it } from "vitest";
import { assign, assignmentChanges, assignmentsOf, boxPercent, createdPerson, selectedPeople, uniqueById, type FaceInfo } from "./faceModel";

const face = (id: number, face_id: number | null, box = [0.1, 0.2, 0.3, 0.4]): FaceInfo => ({ id, face_id, x_start: box[0], y_start: box[1], x_end: box[2], y_end: box[3] });

describe("person labelling", () => {
  it("reads the saved assignments, counting ids of 0 or below as no person, one row per detection", () => {
    const detections = uniqueById([face(1, 7), face(2, 0), face(3, null), face(1, 9), face(4, -2)]);
    expect([...assignmentsOf(detections)]).toEqual([[1, 7], [2, null], [3, null], [4, null]]);
  });

  it("moves a person from the other detection and saves the removal and the addition", () => {
    const saved = assignmentsOf([face(1, 7), face(2, null)]);
    const current = assign(saved, 2, "7");
    expect([...current]).toEqual([[1, null], [2, 7]]);
    expect(assignmentChanges(saved, current)).toEqual({ removals: [[1, 7]], additions: [[2, 7]] });
  });

  it.each([
    ["", null],
    ["abc", null],
    ["0", null],
    ["3.5", null],
    ["12", 12],
  ])("select value %j assigns %j", (value, person) => {
    expect(assign(assignmentsOf([face(5, 4)]), 5, value).get(5)).toBe(person);
  });

  it("replacing a person removes the old pair and adds the new; an unchanged map sends nothing", () => {
    const saved = assignmentsOf([face(1, 7)]);
    expect(assignmentChanges(saved, assign(saved, 1, "8"))).toEqual({ removals: [[1, 7]], additions: [[1, 8]] });
    expect(assignmentChanges(saved, assign(assign(saved, 1, "8"), 1, "7"))).toEqual({ removals: [], additions: [] });
  });

  it("a deleted detection drops out of both maps and is not sent", () => {
    const saved = assignmentsOf([face(1, 7), face(2, 3)]);
    const current = new Map(saved);
    current.delete(2);
    const savedAfter = new Map(saved);
    savedAfter.delete(2);
    expect(assignmentChanges(savedAfter, current)).toEqual({ removals: [], additions: [] });
  });

  it("lists each chosen person once", () => {
    expect(selectedPeople(new Map([[1, 7], [2, null], [3, 9], [4, 7]]))).toEqual([7, 9]);
  });

  it("keeps boxes inside the picture", () => {
    expect(boxPercent(face(1, null, [-0.2, 0.5, 1.4, 0.75]))).toEqual({ left: 0, top: 50, width: 100, height: 25 });
    expect(boxPercent(face(1, null, [0.6, 0.6, 0.4, Number.NaN]))).toEqual({ left: 60, top: 60, width: 0, height: 0 });
  });

  it("picks the new person by name, case ignored, else the first", () => {
    const people = [{ id: 1, name: "Ana" }, { id: 2, name: "Bo" }];
    expect(createdPerson(people, "bo")?.id).toBe(2);
    expect(createdPerson(people, "Cy")?.id).toBe(1);
    expect(createdPerson([], "Cy")).toBeUndefined();
  });
});
