// Installed once at start: a product-account token the account service
// refuses anywhere signs the device out through the mail store.
import { setUnauthorizedSessionHandler } from '../../api/accountApi'
import { useEmailStore } from '.'

export const accountRevocation = {
  install() {
    const store = useEmailStore()
    setUnauthorizedSessionHandler(() => store.revokeLocalOstrafenAccountSessionFromServer())
  },
}
