// What "allow for this conversation" spares the user, as far as a prompt's approval reaches (its
// `session_scope`): the whole tool without one, that tool's pages at one host and port for a private page
// ("private-page:127.0.0.1:5173"), the same request for any other grant. The window's dialog and the phone's
// card say it alike: a text key and its arguments.
export function sessionScopeText(scope: string | undefined): [key: string, ...args: string[]] {
  if (scope === undefined) return ["security.allowSessionDesc"];
  const page = /^private-page:(.+)$/.exec(scope);
  if (page && page[1] !== "?") return ["security.allowSessionPrivatePagesDesc", page[1]!];
  return ["security.allowSessionSameDesc"];
}
