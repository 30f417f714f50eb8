// Installed once at start: a product-account token the account service
// refuses anywhere signs the device out through the product-account store.
import { setUnauthorizedSessionHandler } from '../api/accountApi'
import { useProductAccountStore } from './productAccount'

export const accountRevocation = {
  install() {
    const productAccount = useProductAccountStore()
    setUnauthorizedSessionHandler(() => productAccount.revokeLocalOstrafenAccountSessionFromServer())
  },
}
