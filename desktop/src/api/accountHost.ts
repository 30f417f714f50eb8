// Address of the hosted account service. The vendor's host is a deployment
// setting; until it is known the release points at a reserved name that can
// never resolve, so a build never talks to a stranger's server.
export const HOSTED_ACCOUNT_SERVICE = 'https://account.ostrafen.invalid'
