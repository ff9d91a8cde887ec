import { describe, expect, it } from "vitest";
import { cloudMediaShown } from "./cloudMedia";

const image = { id: 7, path: "zelm-cloud://pic-1/beach.jpg", folder_id: 3 };
const video = { id: 9, path: "zelm-cloud://clip-1/run.mp4", duration: 4 };

describe("cloudMediaShown", () => {
  it.each<[string, unknown, unknown]>([
    ["an image", { image }, { kind: "image", images: [image] }],
    ["a video", { video }, { kind: "video", videos: [video] }],
    ["both: the image", { image, video }, { kind: "image", images: [image] }],
    ["a video record without a duration stays a video", { video: { id: 9, path: "zelm-cloud://clip-1/run.mp4" } }, { kind: "video", videos: [{ id: 9, path: "zelm-cloud://clip-1/run.mp4", duration: null }] }],
    ["neither", { other: image }, null],
    ["null", null, null],
    ["a text", "image", null],
    ["an image without a path", { image: { id: 7 } }, null],
  ])("%s", (_name, payload, expected) => {
    expect(cloudMediaShown(payload)).toEqual(expected);
  });
});
