// The ChatGPT account service's shape on 127.0.0.1 over https, for the account sign-in tests: a real OpenID
// Connect provider (oidc-provider) on the service's fixed paths, a registration handed back in the redirect
// the way the service does it, and a model catalogue that answers only the provider's own access tokens.
// Usage: node account-service.mjs <port> <certificate.pem> <key.pem>; prints "listening <port>" once it serves
// (port 0: one the system picks, so no other program can take it between its choice and the listen).
// POST /test/subject with a text body makes the next sign-in that account's (the subject of its ID token).
import https from 'node:https';
import { readFileSync } from 'node:fs';
import Provider from 'oidc-provider';

const [port, certFile, keyFile] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const registered = 'oaiapp_https1';
const placeholder = 'dynamic_registration';
let subject = 'user-1';

// The provider of `issuer`, with the service's own paths.
function serve(issuer) {
  const provider = new Provider(issuer, {
    clients: [{
      client_id: registered,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/auth/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    routes: {
      authorization: '/api/accounts/authorize',
      token: '/api/accounts/oauth/token',
      jwks: '/.well-known/jwks.json',
      revocation: '/api/accounts/oauth/revoke',
    },
    pkce: { required: () => true },
    scopes: ['openid', 'profile', 'email', 'offline_access', 'resource.invoke', 'chatgpt.tokens.use.direct'],
    claims: { openid: ['sub'], email: ['email'] },
    extraParams: ['agent_name_hint', 'ext_agent_host_id'],
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      resourceIndicators: { enabled: false },
    },
    issueRefreshToken: async () => true,
    // The account's email travels in the ID token itself, as the service sends it.
    conformIdTokenClaims: false,
    ttl: { AccessToken: 3600, IdToken: 3600 },
    findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, email: `${id}@example.com` }) }),
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  });
  provider.proxy = false;

  // States of the sign-ins that came with the placeholder: their redirect names the registration.
  const registering = new Set();

  provider.use(async (ctx, next) => {
    if (ctx.path === '/test/subject' && ctx.method === 'POST') {
      subject = await new Promise((resolve) => {
        let body = '';
        ctx.req.on('data', (chunk) => { body += chunk; });
        ctx.req.on('end', () => resolve(body));
      });
      ctx.status = 204;
      return;
    }
    if (ctx.path === '/v1/models') {
      const header = ctx.get('authorization');
      const token = header.startsWith('Bearer ') ? await provider.AccessToken.find(header.slice(7)) : undefined;
      if (!token) {
        ctx.status = 401;
        return;
      }
      ctx.body = { models: [{ visibility: 'hide', slug: 'secret' },
        { visibility: 'list', slug: 'gpt-a', display_name: 'A' }, { visibility: 'list', slug: 'gpt-b', display_name: 'B' }] };
      return;
    }
    if (ctx.path === '/api/accounts/authorize' && ctx.query.client_id === placeholder) {
      const query = { ...ctx.query, client_id: registered };
      registering.add(query.state);
      ctx.query = query;
    }
    if (ctx.path.startsWith('/interaction/')) {
      // The interaction signs the current test account in and grants what was asked, without a page.
      const details = await provider.interactionDetails(ctx.req, ctx.res);
      const grant = new provider.Grant({ accountId: subject, clientId: details.params.client_id });
      grant.addOIDCScope(details.params.scope);
      const grantId = await grant.save();
      await provider.interactionFinished(ctx.req, ctx.res,
        { login: { accountId: subject }, consent: { grantId } }, { mergeWithLastSubmission: false });
      return;
    }
    await next();
    const location = ctx.response.get('location') || '';
    if (location.startsWith('http://127.0.0.1:')) {
      const url = new URL(location);
      const state = url.searchParams.get('state');
      if (registering.delete(state)) {
        url.searchParams.set('client_id', registered);
        ctx.redirect(url.href);
      }
    }
  });
  return provider;
}

// The issuer names the port, known once the server listens.
const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
server.listen(port, '127.0.0.1', () => {
  const listening = server.address().port;
  server.on('request', serve(`https://127.0.0.1:${listening}`).callback());
  console.log(`listening ${listening}`);
});
