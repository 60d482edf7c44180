// The window's text is set in the first of its faces that the machine has. WebKit looks the named families
// up in turn for every size and weight of text it lays out, a family the machine lacks as dearly as one it
// has (some 2.5 ms a lookup here), so each absent face of the list cost the window's first layout a lookup
// per size and weight: on a machine with neither face the list names, that layout took 76-88 ms, 24-43 ms
// with the absent faces left out. The page's list (`--text-faces` in main.css) is given back with only the
// faces that are there, in their order, and so draws the same text.

// Latin letters of different widths and three Chinese ones: a face that is there sets them wider or
// narrower than the fixed-width face it is measured against.
const SAMPLE = "mmmwwwilI1\u4e2d\u6587\u5b57";

type Measure = (font: string) => number;

/** The CSS font list `list` without the faces `measure` does not find; its last entry, the generic family,
 * stays unmeasured. A face is there when text set in it, with a fixed-width face behind it, is not as wide
 * as in the fixed-width face alone: a family WebKit does not find is passed over for the next. */
export function presentFaces(list: string, measure: Measure): string {
  const faces = list.split(",").map((face) => face.trim()).filter((face) => face !== "");
  const generic = faces.pop();
  if (generic === undefined) return list;
  const fixed = measure("monospace");
  return [...faces.filter((face) => measure(`${face}, monospace`) !== fixed), generic].join(", ");
}

/** Sets the page's `--text-faces` to the faces of its list that the machine has, measured on a canvas of its
 * own; without a canvas the page keeps the whole list. */
export function settleTextFaces(doc: Document = document): void {
  const list = doc.defaultView?.getComputedStyle(doc.documentElement).getPropertyValue("--text-faces") ?? "";
  const context = list.trim() === "" ? null : doc.createElement("canvas").getContext("2d");
  if (!context) return;
  const measure = (font: string) => {
    context.font = `14px ${font}`;
    return context.measureText(SAMPLE).width;
  };
  doc.documentElement.style.setProperty("--text-faces", presentFaces(list, measure));
}
