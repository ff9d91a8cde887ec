import { describe, expect, it } from "vitest";
import { DEFAULTS, editorValues, fileNameOf, imageFormatOf, kilobytes, markImageProblem, MAX_WATERMARK_IMAGE_BYTES, saveProblem, watermarkInput, type Watermark } from "./watermarkModel";

const stored: Watermark = {
  id: 3,
  name: "Logo",
  watermark_type: "image",
  text_content: null,
  text_color: null,
  image_data: [1, 2, 3],
  image_format: "png",
  mode: "tiled",
  position: "top_left",
  tile_spacing_x: 40,
  tile_spacing_y: 60,
  size_percent: 12,
  opacity: 50,
  rotation: 0,
  margin_percent: 0,
};

describe("watermark editor values", () => {
  it("starts an existing preset at its stored values, zero included, and null fields at their defaults", () => {
    const values = editorValues(stored);
    expect(values.margin_percent).toBe(0);
    expect(values.rotation).toBe(0);
    expect(values.text_color).toBe("#FFFFFF");
    expect(values.text_content).toBe("");
    expect(values.mode).toBe("tiled");
    expect(editorValues(null)).toEqual(DEFAULTS);
  });

  it("sends the hidden type's fields as null and brings them back when the type is switched back", () => {
    const image = editorValues(stored);
    const asText = { ...image, watermark_type: "text" as const, text_content: "hi" };
    const sent = watermarkInput(asText, true);
    expect([sent.image_data, sent.image_format, sent.text_content, sent.text_color]).toEqual([null, null, "hi", "#FFFFFF"]);
    expect(watermarkInput({ ...asText, watermark_type: "image" }, true).image_data).toEqual([1, 2, 3]);
    expect(Object.keys(sent)).toHaveLength(14);
    expect(watermarkInput({ ...image, name: " Logo " }, true).name).toBe("Logo");
    expect(watermarkInput({ ...image, name: " Logo " }, false).name).toBe(" Logo ");
  });

  it.each([
    ["a blank name", { name: "  ", text_content: "x" }, "Please enter a name for the watermark"],
    ["text of only spaces", { name: "n", text_content: "   " }, "Please enter text for the watermark"],
    ["an image preset without image", { name: "n", watermark_type: "image" as const }, "Please select an image for the watermark"],
    ["a complete text preset", { name: "n", text_content: "©" }, null],
  ])("refuses to save %s", (_name, change, expected) => {
    expect(saveProblem({ ...DEFAULTS, ...change })).toBe(expected);
  });

  it.each([
    ["C:\\Users\\me\\Pictures\\Logo.PNG", "Logo.PNG", "png"],
    ["/home/me/mark.webp", "mark.webp", "webp"],
    ["/home/me/noext", "noext", "png"],
    ["/home/me/dir/", "image", "png"],
  ])("names %s", (path, name, format) => {
    expect(fileNameOf(path)).toBe(name);
    expect(imageFormatOf(path)).toBe(format);
  });

  it("shows sizes in whole kilobytes", () => {
    expect([kilobytes(0), kilobytes(511), kilobytes(512), kilobytes(10 * 1024 * 1024)]).toEqual([0, 0, 1, 10240]);
  });
});

describe("mark image size", () => {
  it("holds an image of exactly 10 MiB and refuses one byte more", () => {
    expect(MAX_WATERMARK_IMAGE_BYTES).toBe(10 * 1024 * 1024);
    expect(markImageProblem(MAX_WATERMARK_IMAGE_BYTES)).toBeNull();
    expect(markImageProblem(MAX_WATERMARK_IMAGE_BYTES + 1)).toBe("The selected image is larger than 10 MB. Please choose a smaller image.");
  });
});
