export const state = 'loaded';
