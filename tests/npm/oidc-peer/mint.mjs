// ID tokens minted by jose for the verifier's table. Usage: node mint.mjs <now>; prints one JSON object:
// {"jwks": {...}, "tokens": {"<case>": "<compact JWS>", ...}} with issuer https://id.example, audience
// velkor-desktop and nonce n-1 unless the case changes one of them.
import { generateKeyPair, exportJWK, SignJWT } from 'jose';

const now = Number(process.argv[2]);
const { publicKey, privateKey } = await generateKeyPair('RS256', { extractable: true });
const jwk = { ...(await exportJWK(publicKey)), kid: 'k1', alg: 'RS256', use: 'sig' };
const base = { sub: 'user-1', nonce: 'n-1', email: 'u@example.com' };

async function rs256(claims, { kid = 'k1', iat = now, exp = now + 300, aud = 'velkor-desktop' } = {}) {
  return new SignJWT(claims).setProtectedHeader({ alg: 'RS256', kid }).setIssuer('https://id.example')
    .setAudience(aud).setIssuedAt(iat).setExpirationTime(exp).sign(privateKey);
}

const secret = new TextEncoder().encode('a shared secret of thirty-two bytes!');
const tokens = {
  valid: await rs256(base),
  hs256: await new SignJWT(base).setProtectedHeader({ alg: 'HS256', kid: 'k1' }).setIssuer('https://id.example')
    .setAudience('velkor-desktop').setIssuedAt(now).setExpirationTime(now + 300).sign(secret),
  unknown_kid: await rs256(base, { kid: 'k9' }),
  expired_3s: await rs256(base, { exp: now - 3 }),
  expired_10s: await rs256(base, { exp: now - 10 }),
  iat_ahead_4s: await rs256(base, { iat: now + 4 }),
  iat_ahead_6s: await rs256(base, { iat: now + 6 }),
  wrong_aud: await rs256(base, { aud: 'someone-else' }),
  wrong_nonce: await rs256({ ...base, nonce: 'n-2' }),
};
console.log(JSON.stringify({ jwks: { keys: [jwk] }, tokens }));
