import { invokePlugin } from './invokePlugin'

export const isPermissionGranted = () => invokePlugin<boolean | null>('notification', 'is_permission_granted')
export const requestPermission = () => invokePlugin<NotificationPermission>('notification', 'request_permission')
export const notify = (options: { title: string; body?: string }) => invokePlugin<null>('notification', 'notify', { options })
