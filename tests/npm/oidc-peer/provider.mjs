// A real OpenID Connect provider on 127.0.0.1 for the sign-in tests: one native public client with PKCE,
// an account signed in without a form (the interaction completes itself), refresh tokens and revocation.
// Usage: node provider.mjs <port>; prints "listening <port>" once it serves (port 0: one the system picks,
// so no other program can take it between its choice and the listen).
import http from 'node:http';
import Provider from 'oidc-provider';

const port = Number(process.argv[2]);

// The provider of `issuer`.
function serve(issuer) {
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'velkor-desktop',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    pkce: { required: () => true },
    scopes: ['openid', 'email', 'offline_access'],
    claims: { openid: ['sub'], email: ['email'] },
    features: { devInteractions: { enabled: false }, revocation: { enabled: true } },
    issueRefreshToken: async () => true,
    ttl: { AccessToken: 3600, IdToken: 3600 },
    findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, email: 'user@example.com' }) }),
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  });
  provider.proxy = false;

  // The interaction signs the one test account in and grants what was asked, without a page.
  provider.use(async (ctx, next) => {
    if (!ctx.path.startsWith('/interaction/')) return next();
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    const grant = new provider.Grant({ accountId: 'user-1', clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope);
    const grantId = await grant.save();
    await provider.interactionFinished(ctx.req, ctx.res,
      { login: { accountId: 'user-1' }, consent: { grantId } }, { mergeWithLastSubmission: false });
  });
  return provider;
}

// The issuer names the port, known once the server listens.
const server = http.createServer();
server.listen(port, '127.0.0.1', () => {
  const listening = server.address().port;
  server.on('request', serve(`http://127.0.0.1:${listening}`).callback());
  console.log(`listening ${listening}`);
});
