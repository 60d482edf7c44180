// The product mark, drawn in the text colour (the file velkor-n.svg is the same drawing for the icons).
export function Mark({ className }: { className: string }) {
  return (
    <svg className={className} viewBox="0 0 256 256" fill="none" stroke="currentColor" strokeWidth="20" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M56 64 L128 196 L200 64" />
      <path d="M92 64 L128 132 L164 64" />
    </svg>
  );
}
