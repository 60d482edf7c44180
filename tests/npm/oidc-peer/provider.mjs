// A real OpenID Connect provider on 127.0.0.1 for the sign-in tests: one native public client with PKCE,
// an account signed in without a form (the interaction completes itself), refresh tokens and revocation.
// Usage: node provider.mjs <port>; prints "listening <port>" once it serves.
import Provider from 'oidc-provider';

const port = Number(process.argv[2]);
const issuer = `http://127.0.0.1:${port}`;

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

provider.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));
