// OpenID provider for the test suite, built on oidc-provider 9.
//
//   node provider.mjs <settings.json>
//
// The settings file is written by tests/peers/oidc_provider.py:
//   host, port, issuer     where to listen and the issuer identifier
//   clients                statically registered client metadata (snake_case)
//   access_token_ttl       access token lifetime, seconds
//   clock_tolerance        seconds a token stays accepted past its expiry
//   refresh_tokens         "offline_access": only for scope offline_access with
//                          prompt=consent (the library's default policy);
//                          "always": whenever the client has the refresh_token grant
//   force_refresh_grant    true: every client that has the authorization_code
//                          grant also gets refresh_token, whatever it registered
//                          (pyoidc's register() sends grant_types derived from
//                          response_types, i.e. authorization_code only)
//   pkce_required          true: every authorization request needs S256 PKCE;
//                          false: only public clients (the library's default)
//   id_token_claims        true: the ID token carries every claim of the granted
//                          scopes, not only sub
//   claims                 scope -> claim names
//   device_code_ttl        lifetime of a device code (RFC 8628), seconds
//   userinfo_refuses_access_tokens
//                          true: the userinfo endpoint answers 401 invalid_token
//                          to every bearer token, as SSO providers do whose access
//                          tokens are issued for the tracking server's audience
//                          (false by default)
//   resource               absolute URI of the tracking server (its audience), or
//                          null (the default). When set, every access token (code,
//                          refresh and device grants) is an RS256 JWT (RFC 9068)
//                          signed with the provider's key from jwks_uri: iss, aud =
//                          resource, exp, sub = login name, client_id, scope. Clients
//                          send no resource parameter and the usual scopes; the ID
//                          token and refresh tokens are those of a provider without
//                          it, except that the ID token keeps every granted claim
//                          even with id_token_claims false. The userinfo endpoint
//                          answers 401 invalid_token to these tokens.
//
// The device authorization grant is on: its user-code page is /device, where
// the user enters the code, confirms (or aborts), then signs in and consents.
// Token revocation (RFC 7009) is on as well.
//
// Dynamic registration is open (no initial access token). The development
// login and consent pages accept any login name and password; the account's
// sub and preferred_username are the login name, its email <login>@example.com.
// Everything is kept in memory and lost when the process ends.

import crypto from 'node:crypto';
import fs from 'node:fs';

import Provider, { errors } from 'oidc-provider';

const settingsPath = process.argv[2];
if (!settingsPath) {
  console.error('usage: node provider.mjs <settings.json>');
  process.exit(2);
}
const settings = JSON.parse(fs.readFileSync(settingsPath, 'utf8'));

const host = settings.host ?? '127.0.0.1';
const port = Number(settings.port);
const issuer = settings.issuer ?? `http://${host}:${port}`;
const accessTokenTtl = Number(settings.access_token_ttl ?? 5);
const forceRefreshGrant = Boolean(settings.force_refresh_grant ?? false);
const clockTolerance = Number(settings.clock_tolerance ?? 0);
const refreshPolicy = settings.refresh_tokens ?? 'offline_access';
const deviceCodeTtl = Number(settings.device_code_ttl ?? 600);
const userinfoRefuses = Boolean(settings.userinfo_refuses_access_tokens ?? false);
const resource = settings.resource ?? null;
if (!['offline_access', 'always'].includes(refreshPolicy)) {
  console.error(`unknown refresh_tokens policy: ${refreshPolicy}`);
  process.exit(2);
}
const claims = settings.claims ?? {
  openid: ['sub'],
  profile: ['preferred_username', 'name'],
  email: ['email', 'email_verified'],
};

function account(id) {
  return {
    accountId: id,
    async claims() {
      return {
        sub: id,
        preferred_username: id,
        name: id,
        email: `${id}@example.com`,
        email_verified: true,
      };
    },
  };
}

function hasOfflineAccess(ctx, token) {
  if (token.aud !== undefined || !token.scopes.has('offline_access')) return false;
  const grant = ctx?.oidc?.grant;
  return !grant || grant.getOIDCScopeFiltered(['offline_access']) === 'offline_access';
}

const scopes = ['openid', 'offline_access', ...Object.keys(claims).filter((s) => s !== 'openid')];

// Access tokens for one resource server, the tracking server, whatever the client
// asks. The shape follows from how oidc-provider resolves a token's resource:
// * defaultResource puts the resource on every authorization and device request
//   that names none, so the code, device code and refresh token carry it;
// * at the token endpoint a grant that includes openid would keep its access token
//   for the userinfo endpoint (opaque, no audience) unless useGrantedResource says
//   to use the granted resource: it always does;
// * the resource server's scope repeats the provider's scopes, so the granted
//   ones (openid profile ...) become the token's scope claim; with an empty scope
//   the JWT would carry none. The consent page then lists them for the resource.
// ID tokens and refresh tokens are issued as before: the refresh token policy
// above still decides, and offline_access is among the code's scopes either way.
// One difference: with id_token_claims false the ID token still carries every
// granted claim, since oidc-provider trims it only when the access token can be
// used at the userinfo endpoint.
// The userinfo endpoint refuses these tokens by itself, no middleware needed: JWT
// access tokens are not stored, so it finds none (401 invalid_token "invalid token
// provided"); its audience check would refuse a stored one as well.
const resourceIndicators = resource ? {
  enabled: true,
  defaultResource: async () => resource,
  useGrantedResource: async () => true,
  getResourceServerInfo: async (ctx, indicator) => {
    if (indicator !== resource) throw new errors.InvalidTarget();
    return {
      scope: scopes.join(' '),
      audience: resource,
      accessTokenTTL: accessTokenTtl,
      accessTokenFormat: 'jwt',
      jwt: { sign: { alg: 'RS256' } },
    };
  },
} : undefined;

const configuration = {
  clients: settings.clients ?? [],
  clientDefaults: {
    // A registration that only names its redirect URIs may still refresh.
    grant_types: ['authorization_code', 'refresh_token'],
    id_token_signed_response_alg: 'RS256',
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
  },
  // The validator of an extra (unused) metadata name sees, and may change, the
  // whole metadata of every client before it is checked.
  extraClientMetadata: {
    properties: ['test_suite_note'],
    validator(ctx, key, value, metadata) {
      const grants = metadata.grant_types;
      if (forceRefreshGrant && Array.isArray(grants)
          && grants.includes('authorization_code') && !grants.includes('refresh_token')) {
        grants.push('refresh_token');
      }
    },
  },
  claims,
  clockTolerance,
  scopes,
  conformIdTokenClaims: !(settings.id_token_claims ?? true),
  responseTypes: ['code'],
  pkce: {
    required: (ctx, client) => Boolean(settings.pkce_required ?? true)
      || client.clientAuthMethod === 'none',
  },
  issueRefreshToken: async (ctx, client, code) => {
    if (!client.grantTypeAllowed('refresh_token')) return false;
    return refreshPolicy === 'always' || hasOfflineAccess(ctx, code);
  },
  findAccount: async (ctx, id) => account(id),
  cookies: {
    keys: [crypto.randomBytes(32).toString('base64url')],
  },
  features: {
    devInteractions: { enabled: true },
    deviceFlow: { enabled: true },
    registration: { enabled: true, initialAccessToken: false },
    // Without a resource: oidc-provider's defaults (a client naming a resource
    // gets invalid_target).
    ...(resourceIndicators ? { resourceIndicators } : {}),
    introspection: { enabled: true },
    revocation: { enabled: true },
    userinfo: { enabled: true },
  },
  ttl: {
    AccessToken: accessTokenTtl,
    AuthorizationCode: 60,
    ClientCredentials: 600,
    DeviceCode: deviceCodeTtl,
    Grant: 24 * 3600,
    IdToken: 3600,
    Interaction: 600,
    RefreshToken: 24 * 3600,
    Session: 24 * 3600,
  },
};

const provider = new Provider(issuer, configuration);

if (userinfoRefuses) {
  // Ahead of the provider's own routes: its userinfo endpoint (/me) takes no
  // access token, whatever the method.
  provider.use(async (ctx, next) => {
    if (ctx.path === '/me') {
      ctx.status = 401;
      ctx.set('WWW-Authenticate', 'Bearer error="invalid_token", error_description="the access token is not meant for this audience"');
      ctx.body = { error: 'invalid_token', error_description: 'the access token is not meant for this audience' };
      console.log(`${new Date().toISOString()} userinfo refused a bearer token`);
      return;
    }
    await next();
  });
}

// Errors go to the log with their OAuth error code; tokens and codes never do.
for (const event of [
  'server_error',
  'authorization.error',
  'grant.error',
  'registration_create.error',
  'introspection.error',
  'userinfo.error',
  'revocation.error',
  'device_authorization.error',
  'discovery.error',
]) {
  provider.on(event, (ctx, err) => {
    const e = err ?? ctx;
    const description = e?.error_description ? ` (${e.error_description})` : '';
    console.error(`${new Date().toISOString()} ${event}: ${e?.error ?? e?.name}: ${e?.message}${description}`);
  });
}
provider.on('grant.success', (ctx) => {
  console.log(`${new Date().toISOString()} grant.success client=${ctx.oidc.client?.clientId} grant_type=${ctx.oidc.params?.grant_type}`);
});
provider.on('registration_create.success', (ctx, client) => {
  console.log(`${new Date().toISOString()} registered client ${client.clientId} (${client.applicationType}, ${client.clientAuthMethod})`);
});

const server = provider.listen(port, host, () => {
  console.log(`${new Date().toISOString()} listening on ${host}:${port}, issuer ${issuer}`);
});
server.on('error', (err) => {
  console.error(`${new Date().toISOString()} cannot listen on ${host}:${port}: ${err.code ?? err.message}`);
  process.exit(3);
});

function stop(signal) {
  console.log(`${new Date().toISOString()} ${signal}, closing`);
  server.close(() => process.exit(0));
  server.closeAllConnections?.();
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
