// A text box that grows with its text: its height set to hold the text whole, up to `limit` pixels, past
// which it scrolls. The text's height leaves out the box's borders, which a box sized as border-box holds in
// its height: without them the text would overflow by their width, and the box would scroll by a pixel or
// two at each key (WebKit then draws its scroll indicator in and out, frame by frame, for seconds after the
// typing stops).
export function fitHeight(el: HTMLTextAreaElement, limit: number): void {
  el.style.height = "auto";
  const wanted = el.scrollHeight + el.offsetHeight - el.clientHeight;
  el.style.height = `${Math.min(wanted, limit)}px`;
}
